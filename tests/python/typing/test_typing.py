"""A type checker reads the package's stubs: it accepts a program that uses
the package correctly and rejects each wrong call, on the line of that call."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import drovan

pytest.importorskip("mypy", reason="the type checker is mypy (python3-mypy)")

PROGRAM = '''
import pathlib
from typing import List

import numpy as np
import numpy.typing as npt

import drovan

detector = drovan.Detector(pathlib.Path("person_final.mat"))
other = drovan.Detector(b"car_final.mat")
image: npt.NDArray[np.uint8] = np.zeros((480, 640, 3), np.uint8)
boxes: npt.NDArray[np.float32] = detector.detect(image, threshold=-0.5, overlap=0.3, threads=2)
each: List[npt.NDArray[np.float32]] = drovan.detect_all([detector, other], image.astype(np.float32))
drawn: npt.NDArray[np.uint8] = drovan.draw(image, boxes)
rects: npt.NDArray[np.int32] = drovan.to_rects(drovan.clip(boxes, image.shape))
name: str = detector.class_name + detector.path + drovan.__version__
threshold: float = detector.threshold
try:
    drovan.Detector("missing.mat")
except drovan.Error as error:
    message: str = str(error)
'''

# Each wrong line, and the word of mypy's message that must be there.
WRONG = [
    ('detector.detect(image, threshold="high")', "threshold"),
    ("drovan.Detector(42)", "Detector"),
    ("drovan.clip(boxes)", "shape"),
    ("detector.detect(image, overlap=0.5, thread=2)", "thread"),
    ("detector.class_name()", "callable"),
    ("count: int = detector.detect(image)", "assignment"),
    ("drovan.detect_all(detector, image)", "detect_all"),
    ("drovan.draw(boxes, boxes)", "draw"),
    ("drovan.to_rects(boxes).append(1)", "append"),
]


def run_mypy(tmp_path, source):
    program = tmp_path / "program.py"
    program.write_text(source)
    package_parent = pathlib.Path(drovan.__file__).resolve().parent.parent
    env = dict(os.environ, MYPYPATH=str(package_parent))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                           "--cache-dir", str(tmp_path / "cache"), str(program)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    errors = {}
    for line in done.stdout.splitlines():
        match = re.match(r".*program\.py:(\d+): error: (.*)", line)
        if match:
            errors.setdefault(int(match.group(1)), []).append(match.group(2))
    return done, errors


def test_a_correct_program_passes_and_each_wrong_call_is_an_error_on_its_line(tmp_path):
    source = PROGRAM + "".join(wrong + "\n" for wrong, _ in WRONG)
    first_wrong_line = PROGRAM.count("\n") + 1
    done, errors = run_mypy(tmp_path, source)
    assert done.returncode in (0, 1), done.stderr
    correct = {line: messages for line, messages in errors.items() if line < first_wrong_line}
    assert correct == {}, done.stdout
    for offset, (wrong, word) in enumerate(WRONG):
        messages = errors.get(first_wrong_line + offset, [])
        assert any(word in message for message in messages), f"{wrong}: {messages}"
