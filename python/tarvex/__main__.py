"""The tarvex command line."""

import sys


def main(argv=None):
    print("tarvex", __import__("tarvex").__version__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
