"""How the module meets its surroundings: the symbols it exports to the
process, and what configuring a build says when a dependency is missing."""

import os
import pathlib
import subprocess
import sys

import pytest

import zorbant_core

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_module_exports_only_its_init_function(venv_tool):
    # Anything else exported (C++ or Boost symbols) could clash with, or be
    # bound to, the same names in another extension loaded into the process.
    run = subprocess.run([venv_tool("nm"), "-D", "--defined-only", zorbant_core.__file__],
                         capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in run.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_zorbant_core"]


# Each case takes away one dependency; configuration must stop at once with
# the missing piece and the Debian package that provides it.
@pytest.mark.parametrize(
    "define, names",
    [
        ("-DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON", ["Boost 1.81 or newer", "libboost1.81-dev", "libboost-dev"]),
        ("-DXXHASH_INCLUDE_DIR=XXHASH_INCLUDE_DIR-NOTFOUND", ["xxhash.h", "libxxhash-dev"]),
        ("-DZORBANT_UNICODE_DIR={tmp}", ["Unicode Character Database", "unicode-data"]),
    ],
    ids=["boost", "xxhash", "unicode"],
)
def test_configure_names_the_missing_package(tmp_path, venv_tool, define, names):
    args = [venv_tool("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DZORBANT_BUILD_MODULE=OFF",
            f"-DPython_EXECUTABLE={sys.executable}", define.format(tmp=tmp_path)]
    if "XXHASH" in define:
        # Hide the system's include directory from the header search only.
        args.append("-DCMAKE_IGNORE_PATH=/usr/include;/usr/local/include")
    run = subprocess.run(args, capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, CMAKE_GENERATOR="Unix Makefiles"))
    assert run.returncode != 0
    for name in names:
        assert name in run.stderr, run.stderr
    assert "apt-get install" in run.stderr


def test_installed_metadata_describes_the_package():
    from importlib import metadata

    meta = metadata.metadata("zorbant_core")
    classifiers = set(meta.get_all("Classifier") or [])
    assert {"Programming Language :: Python :: 3.12", "Operating System :: POSIX :: Linux",
            "Programming Language :: C++", "Typing :: Typed"} <= classifiers
    # The summary is the README's opening sentence, the long description the README.
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    opening = " ".join(readme.split("\n\n")[1].replace("**", "").split())
    summary = meta["Summary"]
    assert summary.startswith(opening.split(" (")[0].rstrip(","))
    assert meta.get_payload().strip().startswith("# zorbant_core")
    assert ROOT.joinpath("CHANGELOG.md").read_text(encoding="utf-8").count(f"## {metadata.version('zorbant_core')}") == 1


def test_companion_package_is_installed_beside_the_module(venv_tool):
    # Both import packages come from the same wheel: the companion's Python
    # files, its typing markers and its extension, which exports only its
    # init function, as the module does.
    import importlib.resources

    import zorbant
    from zorbant import _records

    files = {p.name for p in importlib.resources.files("zorbant").iterdir()}
    assert {"__init__.py", "py.typed", "_records.pyi", "zir.py", "text.py", "networkx.py"} <= files
    assert pathlib.Path(zorbant.__file__).parent.parent == pathlib.Path(zorbant_core.__file__).parent.parent
    assert ROOT / "src" not in pathlib.Path(zorbant.__file__).parents  # the installed copy, not the source tree
    run = subprocess.run([venv_tool("nm"), "-D", "--defined-only", _records.__file__],
                         capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in run.stdout.splitlines() if line.strip()] == ["PyInit__records"]
    from importlib import metadata

    assert {e.name: e.value for e in metadata.entry_points(group="console_scripts")}.get("zir") == "zorbant.zir:main"
