"""Arguments the module refuses before any detection: thresholds and overlaps
that no detection can use, instances of Detector that were never initialised,
and copies of images that the memory limit could never allow."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import drovan


def colour(h, w):
    return np.full((h, w, 3), 128, np.uint8)


# Each refused option with the message every interface of the library gives.
BAD_OPTIONS = [
    ({"overlap": float("nan")}, "overlap takes a number from 0 to 1, not 'nan'"),
    ({"overlap": 5}, "overlap takes a number from 0 to 1, not '5'"),
    ({"overlap": -1}, "overlap takes a number from 0 to 1, not '-1'"),
    ({"threshold": float("nan")}, "threshold takes a finite number, not 'nan'"),
    ({"threshold": float("-inf")}, "threshold takes a finite number, not '-inf'"),
    ({"threshold": 1e39}, "threshold takes a finite number, not '1e+39'"),
]


@pytest.mark.parametrize("options,message", BAD_OPTIONS)
@pytest.mark.parametrize("call", ["detect", "detect_all"])
def test_unusable_threshold_or_overlap_raises_value_error(detector, options, message, call):
    person = detector("person_final")
    with pytest.raises(ValueError) as raised:
        if call == "detect":
            person.detect(colour(40, 40), **options)
        else:
            drovan.detect_all([person], colour(40, 40), **options)
    assert str(raised.value) == message


def test_options_at_the_ends_of_their_ranges_are_accepted(detector):
    person = detector("person_final")
    for options in ({"overlap": 0}, {"overlap": 1}, {"threshold": -3.4e38}, {"threshold": 3.4e38}):
        assert person.detect(colour(40, 40), **options).shape[1] == 6


UNINITIALISED_USES = {
    "detect": lambda d: d.detect(colour(40, 40)),
    "detect_all": lambda d: drovan.detect_all([d], colour(40, 40)),
    "class_name": lambda d: d.class_name,
    "threshold": lambda d: d.threshold,
    "path": lambda d: d.path,
    "repr": repr,
}


@pytest.mark.parametrize("use", UNINITIALISED_USES)
def test_an_instance_never_initialised_raises_type_error(use):
    never = drovan.Detector.__new__(drovan.Detector)
    with pytest.raises(TypeError, match="never initialised"):
        UNINITIALISED_USES[use](never)


def test_an_initialised_instance_beside_an_uninitialised_one_still_works(detector):
    never = drovan.Detector.__new__(drovan.Detector)
    person = detector("person_final")
    with pytest.raises(TypeError):
        drovan.detect_all([person, never], colour(40, 40))
    assert person.detect(colour(40, 40)).shape[1] == 6


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory needs more address space than this test allows")
def test_a_copy_beyond_the_memory_limit_is_refused_before_it_is_made(model_path):
    # Under a 3 GiB address space the detection's limit is 1.5 GiB; the copy
    # of this one-pixel broadcast would take 6 GiB, so making it first ends
    # in numpy's MemoryError instead of the limit's drovan.Error.
    script = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import numpy as np
        import drovan
        person = drovan.Detector({str(model_path("person_final"))!r})
        huge = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (46341, 46341, 3))
        for call in (lambda: person.detect(huge), lambda: drovan.detect_all([person], huge)):
            try:
                call()
            except drovan.Error as e:
                assert "working memory" in str(e), e
            else:
                raise AssertionError("the broadcast image was accepted")
        print("refused")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == "refused\n", done.stderr
