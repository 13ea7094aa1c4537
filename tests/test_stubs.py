"""The installed type stubs describe the built module exactly, so IDEs and
type checkers see every class and signature as the module has it."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")


def test_stubs_match_the_module():
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zorbant_core", "--concise"],
        capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubs_type_check_typical_use(tmp_path):
    user = tmp_path / "user.py"
    user.write_text(
        "import zorbant_core as zc\n"
        "g = zc.GraphStore()\n"
        "x: int = g.add_source('x', {'k': 1.5})\n"
        "store, report = g.reduce(outputs=[x], maximal_fusion=True)\n"
        "n: int = report['stages'] + store.node_count()\n"
        "blob: bytes = store.serialize()\n"
        "views = zc.GraphStore.deserialize(blob).nodes()\n"
        "r = zc.IncrementalReducer()\n"
        "r.step(g)\n"
        "text: str = r.finalize(g, outputs=None)[0].to_dot()\n",
        encoding="utf-8",
    )
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(user)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert run.returncode == 0, run.stdout + run.stderr
