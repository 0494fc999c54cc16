"""Detector.info() and drovan.draw_model(): the same description and the same
pixels as spotmodel, components drawn alone or together, refused arguments."""

import json
import subprocess

import numpy as np
import pytest

import drovan

MODELS = ["inriaperson_final", "person_final", "car_final", "bicycle_final", "bus_final"]


@pytest.fixture(scope="session")
def spotmodel(pytestconfig):
    program = pytestconfig.getoption("--spotmodel")
    if not program:
        pytest.skip("spotmodel not given (--spotmodel)")
    return program


@pytest.mark.parametrize("name", MODELS)
def test_info_is_what_spotmodel_info_json_prints(detector, model_path, spotmodel, name):
    printed = subprocess.run([spotmodel, "info", str(model_path(name)), "--json"], check=True,
                             capture_output=True, text=True).stdout
    info = detector(name).info()
    assert info == json.loads(printed)
    assert info["class"] == detector(name).class_name
    assert np.float32(info["threshold"]) == np.float32(detector(name).threshold)
    assert info["plain_mixture"] is True and info["grammar"] is None
    assert all(len(c["parts"]) == 8 for c in info["components"])


def test_info_is_a_fresh_dict_each_time(detector):
    det = detector("inriaperson_final")
    first = det.info()
    first["components"].clear()
    assert len(det.info()["components"]) == 2


def test_draw_model_gives_the_pixels_of_spotmodel_draw(detector, model_path, spotmodel, tmp_path):
    cv2 = pytest.importorskip("cv2", reason="the picture file is read with OpenCV's Python module")
    det = detector("inriaperson_final")
    path = tmp_path / "inriaperson.png"
    subprocess.run([spotmodel, "draw", str(model_path("inriaperson_final")), "-o", str(path)], check=True)
    picture = drovan.draw_model(det)
    assert picture.dtype == np.uint8 and picture.ndim == 3 and picture.shape[2] == 3
    assert picture.flags.c_contiguous and picture.flags.writeable
    np.testing.assert_array_equal(picture, cv2.imread(str(path), cv2.IMREAD_UNCHANGED))


def test_components_alone_stack_to_the_whole_picture(detector):
    det = detector("inriaperson_final")
    whole = drovan.draw_model(det)
    np.testing.assert_array_equal(whole, drovan.draw_model(det, component=None))
    top = 0
    for k in (1, 2):
        band = drovan.draw_model(det, component=k)
        np.testing.assert_array_equal(band, whole[top:top + band.shape[0], :band.shape[1]])
        top += band.shape[0]
    assert top == whole.shape[0]


@pytest.mark.parametrize("component, error", [(0, drovan.Error), (3, drovan.Error), (-1, drovan.Error),
                                              ("1", TypeError), (1.5, TypeError)])
def test_draw_model_refuses_components_the_model_lacks(detector, component, error):
    with pytest.raises(error):
        drovan.draw_model(detector("inriaperson_final"), component=component)


def test_draw_model_takes_a_detector_only():
    with pytest.raises(TypeError):
        drovan.draw_model("inriaperson_final.mat")
