"""A newcomer installs the package with pip into a virtual environment, or
builds a wheel and installs it into another, and detects from there: with no
PYTHONPATH, no LD_LIBRARY_PATH, nothing of the build tree.

The package builds with the project's own CMake build. So that this test
takes seconds, setup.py is pointed at the build tree the tests run in
(DROVAN_BUILD_DIR), where the extension and the library are already built;
it still configures, builds and installs nothing outside a scratch folder."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest

PROJECT_ROOT = pathlib.Path(__file__).resolve().parents[3]
MODEL = "inriaperson_final"
PHOTO = "000061"


def _copy_ignoring_builds(folder, names):
    """What a fresh clone holds: no build folders, no package builds."""
    at_root = pathlib.Path(folder) == PROJECT_ROOT
    return [name for name in names
            if name in ("__pycache__", ".git") or name.endswith(".egg-info")
            or (at_root and (name.startswith("build") or name in ("dist", "venv", "out")))]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    copy = tmp_path_factory.mktemp("clone") / "drovan"
    shutil.copytree(PROJECT_ROOT, copy, ignore=_copy_ignoring_builds, symlinks=True)
    return copy


@pytest.fixture(scope="module")
def environment(pytestconfig):
    build_dir = pytestconfig.getoption("--build-dir")
    if not build_dir:
        pytest.skip("no --build-dir given: there is no built extension to package")
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "DROVAN_BUILD_DIR")}
    env.update(DROVAN_BUILD_DIR=build_dir, PYTHONDONTWRITEBYTECODE="1", PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


def run(command, env, cwd, what):
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, f"{what} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done.stdout


class Venv:
    """A virtual environment that sees the system's numpy and cv2, as
    `python3 -m venv --system-site-packages` makes it. The system's pip
    installs into it (pip --python): the same pip that the venv would get,
    without the seconds that copying it into every venv takes."""

    def __init__(self, root, env):
        self.root = root
        self.env = env
        run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", root], env, root.parent,
            "making a venv")
        self.python = root / "bin" / "python"

    def pip_install(self, *arguments, cwd):
        run([sys.executable, "-m", "pip", "--python", self.python, "install", "--no-build-isolation", *arguments],
            self.env, cwd, f"pip install {' '.join(map(str, arguments))}")

    def report(self, data_dir, work):
        """What the installed package finds on the photo, where it was loaded
        from, and its distribution's metadata."""
        out = run([self.python, "-c", REPORT, data_dir / "models" / f"{MODEL}.mat",
                   data_dir / "images" / f"{PHOTO}.jpg"], self.env, work, "detecting with the installed package")
        return json.loads(out)


REPORT = """
import importlib.metadata, json, sys
import cv2, drovan
model, image = sys.argv[1:]
rows = drovan.Detector(model).detect(cv2.imread(image))
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps if "libdrovan027" in line})
distribution = importlib.metadata.distribution("drovan")
print(json.dumps({
    "package": drovan.__file__, "libraries": libraries, "rows": rows.tolist(), "version": drovan.__version__,
    "metadata": {key: distribution.metadata.get_all(key) for key in
                 ("Name", "Version", "License", "Summary", "Requires-Python", "Requires-Dist")},
    "distribution_version": importlib.metadata.version("drovan"),
    "files": [str(path) for path in distribution.files],
}))
"""


@pytest.fixture(scope="module")
def expected_rows(reference_program, data_dir):
    """What the C++ interface finds on the photo."""
    rows = reference_program.detect(data_dir / "images" / f"{PHOTO}.jpg", data_dir / "models" / f"{MODEL}.mat")
    assert len(rows) > 0
    return rows


def check_installed(report, venv, expected_rows, version):
    site = pathlib.Path(report["package"]).parent.parent
    assert site.is_relative_to(venv.root), f"drovan imported from {report['package']}, outside the venv"
    # The library comes from beside the extension, not from the build tree.
    assert report["libraries"] and all(pathlib.Path(path).parent == site / "drovan" for path in report["libraries"])
    np.testing.assert_array_equal(np.array(report["rows"], dtype=np.float32).reshape(-1, 6), expected_rows)
    assert report["version"] == report["distribution_version"] == version
    metadata = report["metadata"]
    assert metadata["Name"] == ["drovan"] and metadata["Version"] == [version]
    assert metadata["License"] == ["Apache-2.0"]
    assert metadata["Summary"] and metadata["Requires-Python"]
    assert [requirement for requirement in metadata["Requires-Dist"] if requirement.startswith("numpy")]
    assert any(path.endswith(".dist-info/LICENSE") for path in report["files"])
    for typing_file in ("drovan/__init__.pyi", "drovan/py.typed"):
        assert typing_file in report["files"]


@pytest.fixture(scope="module")
def version(pytestconfig):
    return pytestconfig.getoption("--project-version") or pytest.skip("no --project-version given")


def test_pip_install_into_a_venv_detects_as_the_cpp_interface(source, environment, tmp_path, data_dir,
                                                             expected_rows, version):
    pytest.importorskip("cv2", reason="the photo is read with OpenCV's Python module (python3-opencv)")
    venv = Venv(tmp_path / "venv", environment)
    venv.pip_install(".", cwd=source)
    check_installed(venv.report(data_dir, tmp_path), venv, expected_rows, version)


def test_wheel_installs_into_a_fresh_venv_with_the_library_beside_the_extension(source, environment, tmp_path,
                                                                               data_dir, expected_rows, version):
    pytest.importorskip("cv2", reason="the photo is read with OpenCV's Python module (python3-opencv)")
    wheels = tmp_path / "wheels"
    run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", wheels, source], environment,
        source, "building the wheel")
    [wheel] = wheels.glob(f"drovan-{version}-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        package = sorted(name for name in archive.namelist() if name.startswith("drovan/"))
    [extension] = [name for name in package if name.startswith("drovan/_drovan.")]
    [library] = [name for name in package if name.startswith("drovan/libdrovan027.so.")]
    assert set(package) == {"drovan/__init__.py", "drovan/__init__.pyi", "drovan/py.typed", extension, library}

    venv = Venv(tmp_path / "venv", environment)
    venv.pip_install(wheel, cwd=tmp_path)
    shutil.rmtree(wheels)  # nothing is read from the wheel once it is installed
    check_installed(venv.report(data_dir, tmp_path), venv, expected_rows, version)


def test_editable_install_runs_the_sources_with_the_library_beside_the_extension(source, environment, tmp_path,
                                                                                  data_dir, expected_rows):
    pytest.importorskip("cv2", reason="the photo is read with OpenCV's Python module (python3-opencv)")
    venv = Venv(tmp_path / "venv", environment)
    venv.pip_install("--editable", ".", cwd=source)
    report = venv.report(data_dir, tmp_path)
    assert pathlib.Path(report["package"]) == source / "python" / "drovan" / "__init__.py"
    assert [pathlib.Path(path).parent for path in report["libraries"]] == [source / "python" / "drovan"]
    np.testing.assert_array_equal(np.array(report["rows"], dtype=np.float32).reshape(-1, 6), expected_rows)


def test_a_build_folder_that_is_not_configured_is_refused_by_name(source, environment, tmp_path):
    env = dict(environment, DROVAN_BUILD_DIR=str(tmp_path / "nothing"))
    done = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", tmp_path / "wheels",
                           source], cwd=source, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode != 0
    assert f"DROVAN_BUILD_DIR={tmp_path / 'nothing'} is not a configured CMake build folder" in done.stdout + done.stderr
    assert not (tmp_path / "wheels").exists() or not list((tmp_path / "wheels").glob("*.whl"))
