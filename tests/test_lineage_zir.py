"""zir's lineage subcommands, `origins` and `explain`, on a small blob."""

import pathlib
import subprocess
import sys

import pytest

import zorbant_core as zc

ZIR = pathlib.Path(__file__).resolve().parents[1] / "tools" / "zir.py"


def zir(*args):
    return subprocess.run([sys.executable, str(ZIR), *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def blob(tmp_path_factory):
    g = zc.GraphStore()
    x, y = g.add_source("x"), g.add_source("y")
    a = g.add_op("add", [x, y])
    b = g.add_op("add", [y, x])
    u, v = g.add_op("exp", [a]), g.add_op("exp", [b])
    w = g.add_op("mul", [v], {"scalar": 1.0, "side": "l"})
    g.add_op("sub", [u, w])
    path = tmp_path_factory.mktemp("lineage") / "g.zir"
    path.write_bytes(g.serialize(outputs=[w, u, v]))
    return path


def test_origins_lists_sources_per_member_and_the_outputs(blob):
    run = zir("origins", blob)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "0 source x <- 0",
        "1 source y <- 1",
        "2 stage[2]: add <- 2, 3; exp <- 4, 5, 6",
        "outputs: 6 -> 2, 4 -> 2, 5 -> 2",
        "removed: 1 of 8 nodes",
    ]
    assert zir("origins", blob, "--outputs", "7").stdout.splitlines()[-1] == "removed: 0 of 8 nodes"


def test_explain_prints_each_step_and_the_inputs_of_a_congruence(blob):
    run = zir("explain", blob, 6, 4)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "6 op mul(scalar=1.0,side='l') = 4 op exp",
        "  6 = 5: multiplying by 1.0 on the left at node 6",
        "  5 = 4: congruence, same operation and equal inputs",
        "    input 0: 3 = 2",
        "      3 = 3 (inputs swapped): commutativity of add at node 3",
        "      3 (inputs swapped) = 2: congruence, same operation and equal inputs",
    ]


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (("explain", "{blob}", 0, 1), 1, "0 source x and 1 source y are not one node\n", ""),
        (("explain", "{blob}", 2, 3, "--outputs", "0"), 1,
         "2 op add and 3 op add are not one node (the outputs do not reach both)\n", ""),
        (("explain", "{blob}", 0, 10), 1, "", "zir: {blob}: no node with id 10\n"),
        (("origins", "{blob}", "--outputs", "9"), 1, "", "zir: {blob}: no node with id 9\n"),
        (("origins", "{missing}"), 1, "", None),
    ],
)
def test_explain_and_origins_failures(blob, args, status, out, err):
    names = {"blob": blob, "missing": blob.with_name("missing.zir")}
    run = zir(*(a.format(**names) if isinstance(a, str) else a for a in args))
    assert run.returncode == status
    assert run.stdout == out
    if err is not None:
        assert run.stderr == err.format(**names)
    else:
        assert run.stderr.startswith("zir: ") and run.stderr.count("\n") == 1
