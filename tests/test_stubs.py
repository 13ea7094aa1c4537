"""The installed type stubs describe the built module exactly, so IDEs and
type checkers see every class and signature as the module has it."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

TESTS = pathlib.Path(__file__).resolve().parent
# Names the stubs define for type checkers only (TypedDicts of the node view
# and the report); stubtest would otherwise report them missing at run time.
ALLOWLIST = TESTS / "stubtest_allowlist.txt"
USER_SCRIPT = TESTS / "typed" / "user_script.py"


def test_stubs_match_the_module():
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zorbant_core", "--concise", "--allowlist", str(ALLOWLIST)],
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


@pytest.mark.parametrize(
    "checker",
    [
        pytest.param(lambda tool: [sys.executable, "-m", "mypy", "--strict", "--no-incremental"], id="mypy-strict"),
        pytest.param(lambda tool: [tool("pyright"), "--pythonpath", sys.executable], id="pyright"),
    ],
)
def test_typed_user_script_checks_clean(checker, tmp_path, venv_tool):
    # Node views narrowed by kind, the report's keys, params given as literals
    # with mixed value types and as variables of narrower value types.
    run = subprocess.run(
        [*checker(venv_tool), str(USER_SCRIPT)], capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_typed_user_script_runs():
    run = subprocess.run([sys.executable, str(USER_SCRIPT)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "stage of" in run.stdout


# A dict[str, object] is accepted as params (the type mypy infers for a
# variable holding a literal of mixed value types), so a literal with a list
# value is left to the run-time check.
WRONG_USES = [
    "g.add_source('x', {1: 1})",
    "n: str = g.nodes()[0]['id']",
    "m = g.nodes()[0]['members']",
    "r: str = g.reduction_report()['stages']",
    "g.reduction_report()['missing']",
    "g.add_external({'kind': 'k'}, [])",
]


def test_stubs_refuse_wrong_use(tmp_path):
    # The typed views are only worth having if mistakes are caught: every
    # line of this script must draw its own error.
    head = ["import zorbant_core as zc", "g = zc.GraphStore()"]
    user = tmp_path / "wrong.py"
    user.write_text("\n".join(head + WRONG_USES) + "\n", encoding="utf-8")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(user)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    flagged = {int(line.split(":")[1]) for line in run.stdout.splitlines() if ": error:" in line}
    for number, line in enumerate(WRONG_USES, start=len(head) + 1):
        assert number in flagged, f"not flagged: {line}\n{run.stdout}"
