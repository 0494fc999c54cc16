"""Builds the Python package drovan with the project's own CMake build.

The compiled part, drovan._drovan, links the shared library libdrovan027,
which the package carries beside it under the name the extension asks for
(its SONAME); the extension looks there first (RPATH $ORIGIN), so an installed
package or wheel needs no LD_LIBRARY_PATH.

By default the library and the extension are configured and built from
scratch in setuptools' build folder (tests, benchmarks and programs off).
DROVAN_BUILD_DIR=<folder> reuses a CMake build folder that is already
configured instead (the project's own build tree, say): only the extension's
target is brought up to date there. DROVAN_CMAKE_ARGS adds arguments to a
configuration from scratch; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs
(default: every CPU the process may use).
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    """The version of the project() line of CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(\s*Drovan\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text, re.MULTILINE)
    if not match:
        raise RuntimeError("CMakeLists.txt has no project(Drovan VERSION x.y.z) line")
    return match.group(1)


def run(command, what):
    print("+ " + " ".join(shlex.quote(str(part)) for part in command), flush=True)
    try:
        done = subprocess.run([str(part) for part in command])
    except FileNotFoundError:
        raise RuntimeError(f"{what}: {command[0]} is not installed (scripts/setup.sh installs it)") from None
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed (see CMake's output above)")


def read_wheel_files(build_dir):
    """What the CMake build says an installed tree holds for the package."""
    listing = pathlib.Path(build_dir) / "python" / "wheel_files.txt"
    if not listing.is_file():
        raise RuntimeError(f"{build_dir} has no Python package configured: the build needs Python's development "
                           "files, numpy and pybind11 (python3-dev, python3-numpy, pybind11-dev)")
    return dict(line.split("=", 1) for line in listing.read_text(encoding="utf-8").splitlines() if "=" in line)


class CMakeBuild(build_ext):
    """Builds the extension with CMake, installs it into a staging folder and
    takes the extension and the library from there, with the RPATH that
    the installed extension has."""

    def build_extension(self, ext):
        build_dir = os.environ.get("DROVAN_BUILD_DIR")
        if build_dir:
            build_dir = pathlib.Path(build_dir).resolve()
            if not (build_dir / "CMakeCache.txt").is_file():
                raise RuntimeError(f"DROVAN_BUILD_DIR={build_dir} is not a configured CMake build folder")
        else:
            build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
            self.configure(build_dir)
        files = read_wheel_files(build_dir)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        run(["cmake", "--build", build_dir, "--target", "drovan_python", "--parallel", jobs], "building the extension")

        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        if files["extension"] != target.name:
            raise RuntimeError(f"{build_dir} builds the extension as {files['extension']}, this interpreter "
                               f"({sys.executable}) loads {target.name}: configure it for this interpreter")
        with tempfile.TemporaryDirectory() as stage:
            run(["cmake", "--install", build_dir, "--prefix", stage, "--strip"], "installing the build")
            stage = pathlib.Path(stage)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(stage / files["python_dir"] / files["extension"], target)
            # The library under its SONAME, as a file of its own: a wheel holds
            # no symbolic links.
            shutil.copyfile(stage / files["library_dir"] / files["library"], target.parent / files["library"])
        self.library_name = files["library"]

    # An editable install (pip install -e) copies the built extension into the
    # source tree, and the library must go with it.
    library_name = None

    def _beside(self, extension_path):
        return os.path.join(os.path.dirname(extension_path), self.library_name)

    def copy_extensions_to_source(self):
        super().copy_extensions_to_source()
        for built, in_source in self.get_output_mapping().items():
            if os.path.basename(built) == self.library_name:
                self.copy_file(built, in_source, level=self.verbose)

    def get_output_mapping(self):
        mapping = super().get_output_mapping()
        if self.library_name:
            extensions = [os.path.basename(self.get_ext_filename(self.get_ext_fullname(ext.name)))
                          for ext in self.extensions]
            mapping.update({self._beside(built): self._beside(in_source) for built, in_source in mapping.items()
                            if os.path.basename(built) in extensions})
        return mapping

    def configure(self, build_dir):
        arguments = [
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DDROVAN_BUILD_TESTS=OFF",
            "-DDROVAN_BUILD_BENCH=OFF",
            "-DDROVAN_BUILD_TOOLS=OFF",
            "-DDROVAN_BUILD_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        arguments += shlex.split(os.environ.get("DROVAN_CMAKE_ARGS", ""))
        run(["cmake", "-S", ROOT, "-B", build_dir, *arguments], "configuring the build")


setup(
    version=project_version(),
    ext_modules=[Extension("drovan._drovan", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
