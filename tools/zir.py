#!/usr/bin/env python3
"""Launches zir, the blob tool installed with the package as the `zir`
command (its code is zorbant.zir). Kept so that `python tools/zir.py ...`
works from a checkout: run it with the Python that has the package
installed (the project's .venv/bin/python)."""

import sys

from zorbant.zir import main

if __name__ == "__main__":
    sys.exit(main())
