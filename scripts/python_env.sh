# Sourced by the scripts that install the Python package: `pip_install` and `build_reqs`.
#
# pip refuses a Debian-managed interpreter (it carries an EXTERNALLY-MANAGED marker) unless told
# otherwise; a pyenv or virtual-environment interpreter needs no flag.
pip_flags=(-q --root-user-action=ignore)
if python3 -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.exists(marker) else 1)'; then
  pip_flags+=(--break-system-packages)
fi
pip_install() { python3 -m pip install "${pip_flags[@]}" "$@"; }

# The package is built without build isolation, so that the build tree kept in build/python
# always meets the same CMake and a rerun rebuilds only what changed; its build requirements are
# therefore installed here. FindPython's stable-ABI module needs CMake 3.26: an older system CMake
# is joined by one from PyPI.
build_reqs=("scikit-build-core>=1.1")
cmake_version=$(cmake --version | head -n1 | awk '{print $3}')
if [ "$(printf '%s\n' 3.26 "$cmake_version" | sort -V | head -n1)" != 3.26 ]; then
  build_reqs+=("cmake>=3.26")
fi
