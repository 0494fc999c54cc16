"""Ctrl-C during a long detection: SIGINT raises KeyboardInterrupt within a
moment, not once the detection has ended, and the detector works on."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The child detects on the shared street photo enlarged to 4000 x 2656: a
# whole detection takes a minute on one thread and several seconds on all
# cores of an idle machine. It says "ready" just before the call.
CHILD = textwrap.dedent("""
    import sys, time
    import cv2, numpy as np
    import drovan

    model, photo, call, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    person = drovan.Detector(model)
    image = cv2.imread(photo)
    small = np.ascontiguousarray(image[::2, ::2])
    before = person.detect(small, threshold=person.threshold - 1)
    large = cv2.resize(image, (4000, 2656), interpolation=cv2.INTER_CUBIC)
    print("ready", flush=True)
    try:
        if call == "detect":
            person.detect(large, threads=threads)
        else:
            drovan.detect_all([person, drovan.Detector(model)], large, threads=threads)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        after = person.detect(small, threshold=person.threshold - 1)
        print("same" if np.array_equal(before, after) else "different", flush=True)
        sys.exit(0)
    print("the detection ended", flush=True)
    sys.exit(1)
""")


@pytest.mark.parametrize("call, threads", [("detect", 1), ("detect", 0), ("detect_all", 0)])
def test_ctrl_c_raises_keyboard_interrupt_long_before_the_detection_ends(model_path, data_dir, call, threads):
    pytest.importorskip("cv2", reason="the child reads the photo with OpenCV's Python module (python3-opencv)")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(model_path("person_final")), str(data_dir / "images" / "000061.jpg"),
         call, str(threads)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        first = child.stdout.readline()
        waited = time.monotonic() - interrupted
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, first + out + err
    assert (first, out) == ("interrupted\n", "same\n"), first + out + err
    # Only the interrupt is timed, not the small detection after it: a whole
    # detection of the large photo takes many times longer.
    assert waited < 3.0, f"KeyboardInterrupt came {waited:.1f} s after SIGINT"
