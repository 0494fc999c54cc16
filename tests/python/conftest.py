"""What the tests of the Python module share: the shared data folder beside
the project, the photos as cv2 reads them, the models, the reference files and
the C++ program that prints what the C++ interface finds."""

import functools
import pathlib

import pytest

from references import ReferenceProgram

PROJECT_ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_addoption(parser):
    parser.addoption("--data-dir", default=str(PROJECT_ROOT.parent / "shared" / "data"),
                     help="the shared models, photos and reference results")
    parser.addoption("--reference-program", default=None,
                     help="the C++ program that prints what drovan::Detector finds")
    parser.addoption("--project-version", default=None, help="the version the project was built as")
    parser.addoption("--spotmodel", default=None, help="the spotmodel program, to compare the module with")
    parser.addoption("--cmake", default="cmake", help="cmake, for installing the build tree")
    parser.addoption("--build-dir", default=None, help="the build tree to install")
    parser.addoption("--python-dir", default=None,
                     help="the folder under the prefix that the module is installed into")


@pytest.fixture(scope="session")
def data_dir(pytestconfig):
    path = pathlib.Path(pytestconfig.getoption("--data-dir")).resolve()
    if not (path / "models").is_dir():
        pytest.skip(f"shared data not found at {path}")
    return path


@pytest.fixture(scope="session")
def model_path(data_dir):
    return lambda name: data_dir / "models" / f"{name}.mat"


@pytest.fixture(scope="session")
def photo(data_dir):
    cv2 = pytest.importorskip("cv2", reason="the photos are read with OpenCV's Python module (python3-opencv)")

    @functools.lru_cache(maxsize=None)
    def read(name):
        image = cv2.imread(str(data_dir / "images" / f"{name}.jpg"))
        assert image is not None, f"cannot read photo {name}"
        image.flags.writeable = False  # one array serves every test
        return image

    return read


@pytest.fixture(scope="session")
def detector(model_path):
    import drovan

    return functools.lru_cache(maxsize=None)(lambda name: drovan.Detector(model_path(name)))


@pytest.fixture(scope="session")
def reference_program(pytestconfig):
    path = pytestconfig.getoption("--reference-program")
    if not path:
        pytest.skip("no --reference-program given: the C++ interface's results are not at hand")
    return ReferenceProgram(path)
