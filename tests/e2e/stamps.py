"""The frame-number stamp of stamp_paint.py: a row of black and white cells along the top edge,
16 bits of the number and 4 bits of its bit count as a check, one cell a twenty-seventh of the
picture's height, so that any scaled copy of the picture reads back the same."""

from __future__ import annotations

BITS = 16
CHECK = 4
ROWS = 27  # the picture's height in cells


def _word(n: int) -> int:
    n &= (1 << BITS) - 1
    return n | ((bin(n).count("1") & ((1 << CHECK) - 1)) << BITS)


def cells(n: int, width: int, height: int) -> list[tuple[tuple[int, int, int, int], bool]]:
    """The cells to paint for frame n: ((x, y, w, h), white)."""
    size = height / ROWS
    word = _word(n)
    out = []
    for i in range(BITS + CHECK):
        x0, x1 = round(i * size), round((i + 1) * size)
        out.append(((x0, 0, x1 - x0, round(size)), bool(word >> i & 1)))
    return out


def read(luma, width: int, height: int) -> int | None:
    """The frame number in a picture's luma plane (rows of `width` bytes), None when it does not
    read back as a stamp."""
    size = height / ROWS
    y = int(size / 2)
    word = 0
    for i in range(BITS + CHECK):
        x = int((i + 0.5) * size)
        if x >= width:
            return None
        v = luma[y * width + x]
        if 60 < v < 190:  # neither black nor white: not a stamp, or too damaged to trust
            return None
        word |= (v >= 128) << i
    n = word & ((1 << BITS) - 1)
    return n if _word(n) == word else None


class Count:
    """What a viewer got of the stamped frames that reached it in one stretch of time."""

    def __init__(self, frames, t0: float, t1: float):
        numbers = sorted({f.stamp for f in frames if t0 <= f.t < t1 and f.stamp is not None})
        self.seconds = t1 - t0
        self.decoded = len(numbers)
        self.painted = numbers[-1] - numbers[0] + 1 if numbers else 0
        # The longest run of frame numbers that never arrived (a frozen picture).
        self.gap = max((b - a - 1 for a, b in zip(numbers, numbers[1:])), default=0)
        self.widths = sorted({f.width for f in frames if t0 <= f.t < t1})

    def __repr__(self) -> str:
        return (f"decoded {self.decoded} of {self.painted} painted in {self.seconds:.1f} s, longest gap "
                f"{self.gap} frames, widths {self.widths}")
