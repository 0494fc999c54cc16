"""DROVAN_VECTOR_TARGET reaches the Python module: the baseline target finds
what the widest one does, and a word that names no target is a drovan.Error
naming it when a detector is made. Each setting runs in an interpreter of its
own, since the library reads the variable when it detects."""

import json
import os
import subprocess
import sys

import pytest

DETECT = """
import json, sys
import cv2
import drovan
image = cv2.imread(sys.argv[2])
try:
    detector = drovan.Detector(sys.argv[1])
except drovan.Error as error:
    print(json.dumps({"error": str(error)}))
    sys.exit(0)
found = detector.detect(image)
print(json.dumps({"boxes": found.tolist()}))
"""


def run_with_target(model, image, target):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if target is None:
        env.pop("DROVAN_VECTOR_TARGET", None)
    else:
        env["DROVAN_VECTOR_TARGET"] = target
    done = subprocess.run([sys.executable, "-c", DETECT, str(model), str(image)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def street(data_dir):
    pytest.importorskip("cv2", reason="the photo is read with OpenCV's Python module (python3-opencv)")
    return data_dir / "images" / "000061.jpg"


def test_baseline_finds_what_the_widest_target_finds(model_path, street):
    model = model_path("inriaperson_final")
    widest = run_with_target(model, street, None)
    assert "boxes" in widest, widest
    assert widest["boxes"], "the two people on the street are found"
    assert run_with_target(model, street, "baseline") == widest


@pytest.mark.parametrize("word", ["sse9", "Baseline"])
def test_a_word_naming_no_target_is_an_error(model_path, street, word):
    result = run_with_target(model_path("inriaperson_final"), street, word)
    assert "error" in result, result
    assert f"DROVAN_VECTOR_TARGET={word}" in result["error"]
