"""A small PyTorch training run on the CPU, made to be traced: `tarvex run examples/train_mlp.py`.

It makes its own data (two interleaved spirals), trains a small MLP with Adam, and feeds the
batches through a DataLoader with two forked workers, which jitter each point as they load it.
tarvex tags the forward pass with module paths, names the optimizer's tensors after each step,
and watches two tensors whose content is dumped while training changes them: the batch norm's
running mean, which the forward pass updates (so its dumps carry the module's owner tag), and
the output layer's bias, which the optimizer updates.
"""

import argparse
import math
import warnings

# Without NumPy installed, torch warns once at import; nothing here needs it.
warnings.filterwarnings("ignore", message="Failed to initialize NumPy")

import torch  # noqa: E402
from torch import nn  # noqa: E402
from torch.utils.data import DataLoader, Dataset  # noqa: E402

import tarvex  # noqa: E402


class Spirals(Dataset):
    """Points on two interleaved spirals (one turn each), labelled by spiral; each load adds noise."""

    def __init__(self, samples: int, noise: float = 0.05, seed: int = 0) -> None:
        g = torch.Generator().manual_seed(seed)
        t = torch.rand(samples, generator=g) * 2 * math.pi + 0.5
        label = torch.randint(0, 2, (samples,), generator=g)
        sign = label.float() * 2 - 1
        self.points = torch.stack([sign * t * torch.cos(t), sign * t * torch.sin(t)], dim=1) / (2 * math.pi)
        self.labels = label
        self.noise = noise

    def __len__(self) -> int:
        return len(self.labels)

    def __getitem__(self, i: int):
        # Runs in the worker processes: their own run folders show this work.
        return self.points[i] + self.noise * torch.randn(2), self.labels[i]


class MLP(nn.Module):
    def __init__(self, hidden: int) -> None:
        super().__init__()
        self.body = nn.Sequential(
            nn.Linear(2, hidden),
            nn.BatchNorm1d(hidden),
            nn.ReLU(),
            nn.Linear(hidden, hidden),
            nn.ReLU(),
        )
        self.head = nn.Linear(hidden, 2)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.head(self.body(x))


def accuracy(model: nn.Module, data: Spirals) -> float:
    model.eval()
    with torch.no_grad():
        correct = (model(data.points).argmax(dim=1) == data.labels).float().mean().item()
    model.train()
    return correct


def train(args: argparse.Namespace) -> float:
    torch.manual_seed(args.seed)
    data = Spirals(args.samples, seed=args.seed)
    model = MLP(args.hidden)
    optimizer = torch.optim.Adam(model.parameters(), lr=args.lr)
    loss_fn = nn.CrossEntropyLoss()
    loader = DataLoader(
        data,
        batch_size=args.batch_size,
        shuffle=True,
        num_workers=args.workers,
        multiprocessing_context="fork" if args.workers else None,
    )

    # Owner tags "mlp", "mlp.body", "mlp.body.0", ... for the forward pass of each module.
    tags = tarvex.tag_modules(model, name="mlp")
    # After each step: names such as mlp.head.bias, mlp.head.bias.grad, mlp.head.bias.exp_avg.
    names = tarvex.name_optimizer(optimizer, model, prefix="mlp.")
    # Dumped now and each time a traced call returns after it changed, at most 4 times each.
    norm = model.body[1]
    tarvex.watch(norm.running_mean, name="mlp.body.1.running_mean", dump_nums=4)
    tarvex.watch(model.head.bias, name="mlp.head.bias", dump_nums=4)

    for epoch in range(args.epochs):
        total, batches = 0.0, 0
        with tarvex.owner("epoch%d" % epoch):
            for x, y in loader:  # the workers of each epoch end with the loop
                with tarvex.owner("step"):
                    loss = loss_fn(model(x), y)
                    optimizer.zero_grad()
                    loss.backward()
                    optimizer.step()
                total += loss.item()
                batches += 1
        print("epoch %d: loss %.4f, accuracy %.3f" % (epoch, total / max(batches, 1), accuracy(model, data)))

    tarvex.unwatch(norm.running_mean)
    tarvex.unwatch(model.head.bias)
    names.remove()
    tags.remove()
    return accuracy(model, data)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--samples", type=int, default=2048)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--lr", type=float, default=0.03)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    torch.set_num_threads(1)  # small tensors: threads would only add noise to the timeline
    print("final accuracy %.3f" % train(args))


if __name__ == "__main__":
    main()
