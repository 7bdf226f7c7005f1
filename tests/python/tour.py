"""The tour of docs/python.md as one program: its ```python blocks, in order.

    python3 -I tests/python/tour.py docs/python.md   runs it (-I: with the
    installed package, as the "packages" part does)"""

from __future__ import annotations

import pathlib
import re
import sys


def tour_code(markdown: pathlib.Path) -> str:
    """The ```python blocks of markdown, joined in order."""
    blocks = re.findall(r"^```python\n(.*?)^```$", markdown.read_text(encoding="utf-8"), re.M | re.S)
    if not blocks:
        raise SystemExit(f"{markdown}: no ```python blocks")
    return "\n".join(blocks)


if __name__ == "__main__":
    path = pathlib.Path(sys.argv[1])
    exec(compile(tour_code(path), str(path), "exec"), {"__name__": "__main__"})
