"""python3 -m qztsdk --version: the package's and the library's version."""

import argparse
import sys

import qztsdk


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m qztsdk",
                                     description="qztsdk for Python, on libqztsdk")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    args = parser.parse_args(argv)
    if args.version:
        print("qztsdk %s (%s)" % (qztsdk.__version__, qztsdk.library_path))
        return 0
    parser.print_help()
    return 0


if __name__ == "__main__":
    sys.exit(main())
