"""A small training loop with known memory behaviour, for `tarvex memory`: an MLP whose forward pass
allocates 8 MiB activations per layer (batch 2048 by width 1024, float32), kept for the backward
pass, so a step peaks in its backward pass; Adam whose state tarvex names; and a deliberate leak:
`remember` keeps a 4 MiB copy of part of every step's input in a list that lives until the end.

    tarvex run examples/leaky_training.py && tarvex memory tarvex_output/tarvex_*
"""

import argparse

import torch
from torch import nn

import tarvex

WIDTH, BATCH = 1024, 2048
HISTORY = []  # what the leak keeps, for the whole run


class MLP(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            nn.Linear(WIDTH, WIDTH, bias=False), nn.ReLU(), nn.Linear(WIDTH, WIDTH, bias=False), nn.ReLU()
        )
        self.head = nn.Linear(WIDTH, 1, bias=False)

    def forward(self, x):
        return self.head(self.body(x))


def remember(batch):
    """The leak: a copy of part of each step's input, kept for good."""
    HISTORY.append(batch[:256].clone().repeat(4, 1))


def train(steps):
    torch.manual_seed(0)
    model = MLP()
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    tags = tarvex.tag_modules(model, name="MLP")
    names = tarvex.name_optimizer(optimizer, model, prefix="MLP.")
    for step in range(steps):
        x = torch.randn(BATCH, WIDTH)
        y = torch.randn(BATCH, 1)
        optimizer.zero_grad()
        loss = nn.functional.mse_loss(model(x), y)
        loss.backward()
        optimizer.step()
        remember(x)
    tags.remove()
    names.remove()
    return len(HISTORY)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=12)
    args = parser.parse_args()
    torch.set_num_threads(1)
    print("kept %d tensors" % train(args.steps))
