"""Loading models and detecting on the shared photos: the module returns what
the C++ interface and the reference files give, and refuses bad model files
with the library's own message."""

import os
import pathlib
import re

import numpy as np
import pytest

import drovan
from references import printed, read_reference

# The sanitized build sets DROVAN_TEST_SMALL_FIXTURES: there the point of
# these tests is memory and undefined behaviour in the module's path from an
# array to the rows it returns, which is the same for every model and photo;
# the plain build checks every result to the last digit.
SMALL_FIXTURES = os.environ.get("DROVAN_TEST_SMALL_FIXTURES") == "1"

# Every reference file of a model on a photo. With small fixtures, one case
# of each photo runs: the module hands every model to the same detection.
REFERENCE_CASES = [
    ("bicycle_final", "000084"),
    ("bus_final", "000034"),
    ("car_final", "000034"),
    ("inriaperson_final", "000061"),
    ("person_final", "000061"),
    ("person_final", "000084"),
]
SMALL_REFERENCE_CASES = {("bus_final", "000034"), ("person_final", "000061"), ("person_final", "000084")}


def test_version_is_the_projects(pytestconfig):
    assert re.fullmatch(r"\d+\.\d+\.\d+", drovan.__version__)
    expected = pytestconfig.getoption("--project-version")
    if expected:
        assert drovan.__version__ == expected


@pytest.mark.parametrize("model,image", REFERENCE_CASES)
def test_detect_finds_what_the_reference_file_holds(detector, photo, data_dir, model, image):
    if SMALL_FIXTURES and (model, image) not in SMALL_REFERENCE_CASES:
        pytest.skip("small fixtures: another case of this photo runs the same path; the plain build checks this file")
    found = detector(model).detect(photo(image))
    assert found.dtype == np.float32 and found.ndim == 2 and found.shape[1] == 6
    expected = read_reference(data_dir / "expected" / f"{model}__{image}.txt")
    assert [[printed(v) for v in row[:5]] for row in found] == \
        [[printed(float(v)) for v in row] for row in expected]
    assert np.all(found[:, 5] == np.round(found[:, 5])) and np.all(found[:, 5] >= 1)


@pytest.mark.parametrize("model,image,threshold,overlap", [
    ("person_final", "000061", None, 0.5),
    ("person_final", "000084", -1.2, 0.3),
    ("car_final", "000034", -1.25, 0.8),
    ("bus_final", "000034", 0.0, 0.5),  # above every score: nothing found
])
def test_detect_equals_the_cpp_interface(detector, photo, model_path, data_dir, reference_program, tmp_path,
                                         model, image, threshold, overlap):
    pixels, path = photo(image), data_dir / "images" / f"{image}.jpg"
    if SMALL_FIXTURES:
        # The photo's middle, its pixels as they are (a lossless file for the
        # C++ side): both interfaces meet the same options on fewer cells.
        import cv2

        rows, cols = pixels.shape[:2]
        pixels = pixels[rows // 4:rows * 3 // 4, cols // 4:cols * 3 // 4]
        path = tmp_path / f"{image}.png"
        assert cv2.imwrite(str(path), pixels)
    found = detector(model).detect(pixels, threshold=threshold, overlap=overlap)
    expected = reference_program.detect(path, model_path(model), threshold, overlap)
    assert found.dtype == np.float32 and found.shape == expected.shape
    np.testing.assert_array_equal(found, expected)


def test_properties_are_the_models(detector, model_path, reference_program):
    for name in ("person_final", "car_final"):
        det = detector(name)
        assert reference_program.load(model_path(name)) == ("class", det.threshold, det.class_name)
        assert det.path == str(model_path(name))
        assert repr(det) == f"<drovan.Detector class_name='{det.class_name}' path='{det.path}'>"


def test_a_path_in_bytes_that_are_not_utf8_names_the_same_file(tmp_path, model_path):
    link = tmp_path / os.fsdecode(b"bus \xff.mat")
    link.symlink_to(model_path("bus_final"))
    det = drovan.Detector(link)
    assert det.path == str(link) and pathlib.Path(det.path).samefile(model_path("bus_final"))
    assert repr(det) == f"<drovan.Detector class_name='bus' path={str(link)!r}>"


def test_detect_all_equals_one_detect_per_detector(detector, photo):
    # With small fixtures, a smaller part where objects are still found:
    # the models share one pyramid all the same.
    image = photo("000034")[60:360, 40:520] if not SMALL_FIXTURES else photo("000034")[120:320, 120:440]
    models = [detector(name) for name in ("car_final", "person_final", "car_final")]
    for options in ({}, {"threshold": -1.1, "overlap": 0.3}):
        together = drovan.detect_all(models, image, **options)
        assert isinstance(together, list) and len(together) == len(models)
        alone = [det.detect(image, **options) for det in models]
        assert any(len(found) for found in alone)
        for one, expected in zip(together, alone):
            np.testing.assert_array_equal(one, expected)


def test_detect_all_takes_any_iterable_of_detectors(detector, photo):
    image = photo("000061")[:120, :160]
    person = detector("person_final")
    expected = person.detect(image)
    assert drovan.detect_all([], image) == []
    for detectors in ((person,), iter([person]), (d for d in [person])):
        [found] = drovan.detect_all(detectors, image)
        np.testing.assert_array_equal(found, expected)


@pytest.mark.parametrize("items", [["person_final.mat"], [None], ["detector", 3]])
def test_detect_all_refuses_what_is_not_a_detector(detector, photo, items):
    detectors = [detector("person_final")] + items
    with pytest.raises(TypeError, match=r"item 1 is \w+"):
        drovan.detect_all(detectors, photo("000061")[:64, :64])


def bad_model_file(kind, folder, model_path):
    """A file of the given kind, made in folder, that the reader must refuse."""
    if kind == "missing":
        return folder / "absent.mat"
    if kind == "missing, named in bytes that are not UTF-8":
        return folder / os.fsdecode(b"\xffabsent.mat")
    if kind == "folder":
        return folder
    real = model_path("person_final").read_bytes()
    contents = {"empty": b"", "text": b"not a model\n" * 40, "header only": real[:128],
                "cut in half": real[:len(real) // 2]}[kind]
    path = folder / "bad.mat"
    path.write_bytes(contents)
    return path


@pytest.mark.parametrize("kind", ["missing", "missing, named in bytes that are not UTF-8", "folder", "empty", "text",
                                  "header only", "cut in half"])
def test_bad_model_raises_the_librarys_error_and_the_next_model_loads(tmp_path, model_path, reference_program,
                                                                     photo, kind):
    path = bad_model_file(kind, tmp_path, model_path)
    outcome, message = reference_program.load(path)
    assert outcome == "error"
    with pytest.raises(drovan.Error) as raised:
        drovan.Detector(path)
    assert str(raised.value) == message and message
    assert issubclass(drovan.Error, Exception)

    person = drovan.Detector(str(model_path("person_final")))
    assert person.class_name == "person"
    assert person.detect(photo("000061")[:120, :160]).shape[0] > 0
