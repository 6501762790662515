"""A small PyTorch CPU training loop on data it makes itself: a two-layer MLP learning a noisy
linear map with SGD and momentum. Used by the tracer benchmark; also runs on its own."""

import argparse

import torch
from torch import nn


def make_data(samples=512, features=32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    x = torch.randn(samples, features, generator=gen)
    weight = torch.randn(features, 1, generator=gen)
    y = x @ weight + 0.1 * torch.randn(samples, 1, generator=gen)
    return x, y


def train(steps=200, batch=64, hidden=64, seed=0):
    """Trains for `steps` mini-batches and returns the final loss."""
    torch.manual_seed(seed)
    x, y = make_data(seed=seed)
    model = nn.Sequential(nn.Linear(x.shape[1], hidden), nn.ReLU(), nn.Linear(hidden, 1))
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9)
    loss_fn = nn.MSELoss()
    loss = torch.tensor(0.0)
    for step in range(steps):
        start = (step * batch) % x.shape[0]
        xb, yb = x[start : start + batch], y[start : start + batch]
        optimizer.zero_grad()
        loss = loss_fn(model(xb), yb)
        loss.backward()
        optimizer.step()
    return float(loss.detach())


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--steps", type=int, default=200)
    args = parser.parse_args()
    torch.set_num_threads(1)
    print("final loss %.4f" % train(args.steps))
