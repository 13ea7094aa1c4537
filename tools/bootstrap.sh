#!/usr/bin/env bash
# Prepare a machine to build and test zorbant_core: system packages, a
# virtual environment on CPython 3.12, and the Python build and test tools.
# Safe to run repeatedly; it only installs what is missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VENV:-$here/.venv}"

# --- system packages (headers only at build time; graphviz checks DOT output
# and draws tools/zir.py's pictures; binutils' nm reads the module's exported
# symbols; nodejs runs pyright, the second type checker of the stubs)
boost_pkg=libboost-dev
# clang-16 builds a markedly faster core than GCC 12 (CMakeLists.txt takes it
# when present); where Debian offers no clang-16, g++ builds it.
clang_pkg=""
if [ -r /etc/debian_version ] && [ "$(cut -d. -f1 /etc/debian_version)" = "12" ]; then
  # Debian 12's default Boost is 1.74, too old for the flat hash maps.
  boost_pkg=libboost1.81-dev
  clang_pkg=clang-16
elif apt-cache show clang-16 >/dev/null 2>&1; then
  clang_pkg=clang-16
fi
# shellcheck disable=SC2086
"$here/tools/apt_install.sh" "$boost_pkg" libxxhash-dev libgtest-dev unicode-data graphviz binutils nodejs g++ make \
  $clang_pkg

# --- CPython 3.12, found the same way on any machine
find_python() {
  if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    command -v python3.12
    return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -V | tail -n 1 || true)"
    if [ -n "$v" ]; then
      echo "$(pyenv root)/versions/$v/bin/python3.12"
      return
    fi
  fi
  echo "CPython 3.12 not found: install python3.12 or a pyenv 3.12 build" >&2
  exit 1
}

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  rm -rf "$venv"
  "$(find_python)" -m venv "$venv"
fi

stamp="$venv/.zorbant-tools"
tools="scikit-build-core>=1.0 cmake>=3.24 ninja pytest>=8 hypothesis>=6 numpy>=1.26 mypy>=1.10 pyright networkx>=3 types-networkx dask[distributed]"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$tools" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  # shellcheck disable=SC2086
  "$venv/bin/python" -m pip install -q $tools
  echo "$tools" >"$stamp"
fi
