"""Reading what the tests compare the module with: the shared reference files
and the C++ interface's own results."""

import subprocess

import numpy as np


def read_reference(path):
    """A detections file: the count, then rows x1 y1 x2 y2 score from the
    last to the first. Returns the rows best first, as text."""
    lines = path.read_text().split("\n")
    count = int(lines[0])
    rows = [line.split() for line in lines[1:1 + count]]
    assert len(rows) == count and all(len(row) == 5 for row in rows), f"malformed {path}"
    return rows[::-1]


def printed(value):
    """A value as a detections file prints it: six significant digits."""
    return "%g" % value


class ReferenceProgram:
    """Runs the C++ interface on the same files."""

    def __init__(self, path):
        self.path = path

    def _run(self, *args):
        # Messages name paths, which need not be UTF-8; the module shows other
        # bytes as escapes, and so does this reading.
        done = subprocess.run([self.path, *map(str, args)], capture_output=True, text=True,
                              errors="backslashreplace", timeout=600)
        assert done.returncode == 0, f"{self.path} {args} failed: {done.stderr}"
        return done.stdout

    def load(self, model):
        """("class", threshold, name) or ("error", message)."""
        kind, _, rest = self._run("load", model).rstrip("\n").partition(" ")
        if kind == "class":
            threshold, _, name = rest.partition(" ")
            return kind, np.float32(threshold), name
        return kind, rest

    def detect(self, image, model, threshold=None, overlap=0.5):
        lines = self._run("detect", image, "model" if threshold is None else repr(threshold), repr(overlap),
                          model).split("\n")
        count = int(lines[0])
        rows = [[float(v) for v in line.split()] for line in lines[1:1 + count]]
        return np.array(rows, dtype=np.float32).reshape(count, 6)

    def draw(self, image_path, rows, scratch):
        """The image at image_path (read as it is stored) with rows drawn by
        drovan::drawDetections, as a PNG file in scratch."""
        detections = scratch / "detections.txt"
        detections.write_text("".join(" ".join("%.9g" % v for v in row) + "\n" for row in rows))
        drawn = scratch / "drawn.png"
        self._run("draw", image_path, detections, drawn)
        return drawn

    def boxes(self, rows, width, height, scratch):
        """drovan::toRect of each box ([x, y, width, height] or None when it
        throws) and drovan::clip of it to width x height."""
        boxes = scratch / "boxes.txt"
        boxes.write_text("".join(" ".join("%.9g" % v for v in row[:4]) + "\n" for row in rows))
        lines = self._run("boxes", boxes, width, height).split("\n")
        rects = [None if line == "error" else [int(v) for v in line.split()] for line in lines[0:-1:2]]
        clipped = np.array([[float(v) for v in line.split()] for line in lines[1::2]], dtype=np.float32)
        return rects, clipped.reshape(len(rows), 4)
