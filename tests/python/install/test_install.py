"""A newcomer installs the project into a prefix of their own and uses it from
there: nothing of the build tree, no PYTHONPATH but the prefix's own folder,
no LD_LIBRARY_PATH."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from references import printed, read_reference


class Prefix:
    """An installed tree, and how a newcomer runs what it holds."""

    def __init__(self, root, python_dir, work):
        self.root = root
        self.python_dir = root / python_dir
        self.bin_dir = root / "bin"
        self.work = work

    def environment(self):
        env = {key: value for key, value in os.environ.items()
               if key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD")}
        env["PYTHONPATH"] = str(self.python_dir)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return env

    def run(self, command, **options):
        """Runs command from a scratch folder outside the build tree."""
        return subprocess.run(command, cwd=self.work, env=self.environment(), capture_output=True, text=True,
                              timeout=600, **options)

    def python(self, script, *args):
        """Runs a script with the interpreter the tests run in (the one the module is built for)."""
        return self.run([sys.executable, "-c", script, *map(str, args)])


@pytest.fixture(scope="module")
def prefix(pytestconfig, tmp_path_factory):
    build_dir = pytestconfig.getoption("--build-dir")
    python_dir = pytestconfig.getoption("--python-dir")
    if not build_dir or not python_dir:
        pytest.skip("no --build-dir and --python-dir given: there is no build tree to install")
    root = tmp_path_factory.mktemp("prefix")
    done = subprocess.run([pytestconfig.getoption("--cmake"), "--install", build_dir, "--prefix", str(root)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"install failed:\n{done.stdout}\n{done.stderr}"
    return Prefix(root, python_dir, tmp_path_factory.mktemp("work"))


DETECT_FROM_PREFIX = """
import json, sys
import cv2, drovan
model, image = sys.argv[1:]
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps if "libdrovan027" in line})
rows = drovan.Detector(model).detect(cv2.imread(image))
print(json.dumps({"module": drovan.__file__, "libraries": libraries, "rows": rows.tolist()}))
"""


def test_installed_module_imports_and_detects_with_the_installed_library(prefix, data_dir):
    pytest.importorskip("cv2", reason="the photo is read with OpenCV's Python module (python3-opencv)")
    done = prefix.python(DETECT_FROM_PREFIX, data_dir / "models" / "inriaperson_final.mat",
                         data_dir / "images" / "000061.jpg")
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    package = pathlib.Path(found["module"]).parent
    assert package == prefix.python_dir / "drovan"
    assert (package / "__init__.pyi").is_file() and (package / "py.typed").is_file()
    # The module finds the library through its own search path, inside the
    # prefix.
    [library] = found["libraries"]
    assert pathlib.Path(library).resolve().is_relative_to(prefix.root.resolve())
    expected = read_reference(data_dir / "expected" / "inriaperson_final__000061.txt")
    assert [[printed(v) for v in row[:5]] for row in found["rows"]] == \
        [[printed(float(v)) for v in row] for row in expected]


def test_installed_spotbatch_runs_from_the_prefix_and_finds_what_the_module_finds(prefix, data_dir):
    model = data_dir / "models" / "inriaperson_final.mat"
    image = data_dir / "images" / "000061.jpg"
    done = prefix.run([prefix.bin_dir / "spotbatch", "-m", model, image])
    assert done.returncode == 0, done.stderr
    [record] = [json.loads(line) for line in done.stdout.splitlines()]
    assert record["input"] == str(image)
    assert record["class"] == "inriaperson"
    expected = read_reference(data_dir / "expected" / "inriaperson_final__000061.txt")
    assert [[printed(v) for v in d["box"] + [d["score"]]] for d in record["detections"]] == \
        [[printed(float(v)) for v in row] for row in expected]


def test_licence_is_installed_with_the_documentation(prefix):
    [licence] = prefix.root.glob("share/doc/*/LICENSE")
    project_root = pathlib.Path(__file__).resolve().parents[3]
    assert licence.read_bytes() == (project_root / "LICENSE").read_bytes()
    assert "Apache License\n" in licence.read_text() and "Version 2.0, January 2004" in licence.read_text()
