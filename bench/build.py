"""Compiles bench/rendition.py with Cython into BUILD_DIR/cy/rendition, and the
callgrind client-request helper into BUILD_DIR/cy/callgrind when valgrind's
headers are there. Usage: python build.py [--up-to-date] BUILD_DIR

The rendition is cythonized as it is (no annotations, language_level 3) and
compiled at -O3 with NDEBUG, the optimisation class of the module's Release build.
"""

import glob
import os
import shutil
import sys

from Cython.Build import cythonize
from setuptools import Extension
from setuptools.dist import Distribution

here = os.path.dirname(os.path.abspath(__file__))
check_only = sys.argv[1:2] == ["--up-to-date"]  # exit 0 when nothing needs building
build = os.path.abspath(sys.argv[-1])
package = os.path.join(build, "cy")
os.makedirs(package, exist_ok=True)
open(os.path.join(package, "__init__.py"), "w").close()

# A copy under the package, so that the extension gets the dotted name cy.rendition
# and the plain-Python rendition stays importable as rendition beside it.
sources = [os.path.join(here, n) for n in ("rendition.py", "callgrind.pyx", "build.py")]
built = glob.glob(os.path.join(package, "rendition.*.so"))
if built and os.path.getmtime(built[0]) > max(os.path.getmtime(s) for s in sources):
    sys.exit(0)  # up to date
if check_only:
    sys.exit(1)

source = os.path.join(package, "rendition.py")
shutil.copyfile(os.path.join(here, "rendition.py"), source)

flags = ["-O3", "-DNDEBUG"]
extensions = [Extension("cy.rendition", [source], extra_compile_args=flags)]
if os.path.exists("/usr/include/valgrind/callgrind.h"):
    shutil.copyfile(os.path.join(here, "callgrind.pyx"), os.path.join(package, "callgrind.pyx"))
    extensions.append(Extension("cy.callgrind", [os.path.join(package, "callgrind.pyx")], extra_compile_args=flags))

os.chdir(build)
modules = cythonize(
    extensions,
    compiler_directives={"language_level": 3},
    quiet=True,
)
dist = Distribution({"ext_modules": modules})
cmd = dist.get_command_obj("build_ext")
cmd.inplace = True
cmd.build_temp = os.path.join(build, "tmp")
cmd.parallel = 4
dist.run_command("build_ext")
# The .py copy must not shadow the extension, nor be mistaken for it.
os.remove(source)
