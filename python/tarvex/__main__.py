"""`python -m tarvex`: the same as the `tarvex` command."""

import sys


def main(argv=None):
    from tarvex.cli import main as cli_main

    return cli_main(argv)


if __name__ == "__main__":
    sys.exit(main())
