"""Builds the native extension with the project's CMake build and packages it with the Python
files of bindings/python/zembrix into an abi3 wheel.

Environment:
  ZEMBRIX_CMAKE_BUILD_DIR  an existing (or new) CMake build directory to reuse; default
                           build-pip/cmake under the source tree. Reusing the test build
                           makes the install nearly free.
  JOBS                     parallel build jobs (default 4).
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(ROOT, "build-pip")


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("ZEMBRIX_CMAKE_BUILD_DIR") or os.path.join(WORK, "cmake")
        env = dict(os.environ)
        env.setdefault("CCACHE_BASEDIR", ROOT)
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.check_call(
                [
                    "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DPython3_EXECUTABLE={sys.executable}",
                    "-DZEMBRIX_BUILD_BENCH=OFF",
                ],
                env=env,
            )
        jobs = os.environ.get("JOBS", "4")
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_zembrix", "-j", jobs], env=env)
        built = os.path.join(build_dir, "bindings", "python", "pkg", "zembrix", "_zembrix.abi3.so")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


os.makedirs(WORK, exist_ok=True)
setup(
    packages=["zembrix"],
    package_dir={"": "bindings/python"},
    ext_modules=[CMakeExtension("zembrix._zembrix")],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": os.path.join("build-pip", "setuptools")},
        "egg_info": {"egg_base": "build-pip"},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
