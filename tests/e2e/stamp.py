"""Frame numbers painted into the picture and read back from a decoded frame's luma.

A row of square blocks along the bottom-left edge: a white and a black block that mark the stamp,
then BITS blocks holding the number, most significant first (white = 1), then CHECK blocks holding
the sum of its 4-bit groups, so that a picture caught between two stamps reads as none. Sizes are fractions of
the picture height, so a stamp survives the program's and the simulcast layers' scaling.
"""

from __future__ import annotations

BITS = 16
CHECK = 4
MARK = (1, 0)
BLOCKS = len(MARK) + BITS + CHECK
ROWS_PER_BLOCK = 27  # a block is height / 27 high and wide


def checksum(number: int) -> int:
    return sum((number >> s) & 0xF for s in range(0, BITS, 4)) & 0xF


def block_size(height: int) -> int:
    """The blocks' height (their widths differ by a pixel at most)."""
    return max(height // ROWS_PER_BLOCK, 4)


def blocks(number: int, height: int) -> list[tuple[int, int, int, int, bool]]:
    """(x, y, width, height, white) of every block of number's stamp on a picture of that height."""
    number &= (1 << BITS) - 1
    value = (number << CHECK) | checksum(number)
    bits = list(MARK) + [(value >> (BITS + CHECK - 1 - i)) & 1 for i in range(BITS + CHECK)]
    # Edges at multiples of height / ROWS_PER_BLOCK, so that read() finds them at any scale.
    edge = lambda i: round(i * height / ROWS_PER_BLOCK)  # noqa: E731
    size = block_size(height)
    return [(edge(i), height - size, edge(i + 1) - edge(i), size, bool(b)) for i, b in enumerate(bits)]


def read(y_plane, width: int, height: int, stride: int | None = None) -> int | None:
    """The number stamped on a picture, from its Y plane (bytes-like, row stride `stride`), or
    None when no stamp is there. Each block is judged by the mean of a small patch at its centre."""
    stride = stride or width
    size = height / ROWS_PER_BLOCK
    half = max(int(size / 4), 1)
    values = []
    for i in range(BLOCKS):
        cx, cy = int((i + 0.5) * size), int(height - size / 2)
        if cx + half >= width:
            return None
        total = n = 0
        for y in range(cy - half, cy + half):
            row = y * stride
            for x in range(cx - half, cx + half, max(half // 2, 1)):
                total += y_plane[row + x]
                n += 1
        values.append(total / n)
    bits = [1 if v > 112 else 0 for v in values]  # white is 207 or 235 after the knee, black 16
    if tuple(bits[: len(MARK)]) != MARK:
        return None
    value = 0
    for b in bits[len(MARK):]:
        value = (value << 1) | b
    number = value >> CHECK
    return number if value & ((1 << CHECK) - 1) == checksum(number) else None


class Count:
    """What a viewer got of the numbered steps whose frames reached it between t0 and t1 (frames
    with a "stamp" and a "t", as the subscriber reports them)."""

    def __init__(self, frames, t0: float, t1: float):
        inside = [f for f in frames if t0 <= f.t < t1]
        numbers = sorted({f.stamp for f in inside if f.stamp is not None})
        self.seconds = t1 - t0
        self.decoded = len(numbers)
        self.painted = numbers[-1] - numbers[0] + 1 if numbers else 0
        # The longest run of step numbers that never arrived: the picture stood still that long.
        self.gap = max((b - a - 1 for a, b in zip(numbers, numbers[1:])), default=0)
        times = [f.t for f in inside]
        self.pause_s = max((b - a for a, b in zip(times, times[1:])), default=0.0)
        self.widths = sorted({f.width for f in inside})

    @property
    def rate(self) -> float:
        return self.decoded / self.seconds if self.seconds > 0 else 0.0

    def __repr__(self) -> str:
        return (f"decoded {self.decoded} of {self.painted} painted in {self.seconds:.1f} s, longest gap "
                f"{self.gap} frames, widths {self.widths}")
