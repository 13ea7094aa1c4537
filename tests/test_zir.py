"""tools/zir.py, the command-line tool for blob files: every subcommand on
small blobs, and one clear line with exit status 1 for a bad file."""

import json
import pathlib
import shutil
import subprocess
import sys

import pytest

import zorbant_core as zc

ZIR = pathlib.Path(__file__).resolve().parents[1] / "tools" / "zir.py"
needs_graphviz = pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")


def zir(*args, cwd=None):
    return subprocess.run([sys.executable, str(ZIR), *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def build_model() -> tuple[zc.GraphStore, int]:
    g = zc.GraphStore()
    x = g.add_source("x", {"shape": "f32[8]"})
    w = g.add_source("w")
    a = g.add_op("mul", [x, w])
    b = g.add_op("mul", [w, x])
    c = g.add_op("add", [b], {"scalar": 0.0, "side": "r"})
    t = g.add_op("add", [a, c])
    r = g.add_op("relu", [t])
    s = g.add_reduction("sum", [r], {"axis": -1})
    d = zc.PayloadDescriptor(kind="onnx", content_hash="h1", framework="ort", version="1", io_schema="f32")
    return g, g.add_exchange([g.add_external(d, [s])], {"scheme": "hash"})


@pytest.fixture(scope="module")
def blobs(tmp_path_factory):
    here = tmp_path_factory.mktemp("blobs")
    g, out = build_model()
    model = g.serialize(outputs=[out])
    reduced = g.reduce(outputs=[out])[0].serialize()
    files = {
        "model": model,
        "reduced": reduced,
        "empty": b"",
        "truncated": model[:20],
        "bad_magic": b"ZIR2" + model[4:],
        "bad_tag": model[:8] + b"\x09" + model[9:],
        # Decodes, but the node view cannot read the stage member's key.
        "bad_member": reduced.replace(b"op|mul", b"src|mu", 1),
    }
    paths = {}
    for name, data in files.items():
        paths[name] = here / f"{name}.zir"
        paths[name].write_bytes(data)
    paths["missing"] = here / "missing.zir"
    return paths


def test_info_counts_kinds_and_round_trip(blobs):
    run = zir("info", blobs["model"])
    assert run.returncode == 0, run.stderr
    assert "nodes: 10 (exchange 1, external 1, op 5, reduction 1, source 2)" in run.stdout
    assert f"size: {blobs['model'].stat().st_size} bytes" in run.stdout
    assert "outputs: [9]" in run.stdout
    assert "round trip: byte-identical" in run.stdout


def test_dump_writes_the_node_view_as_json_lines(blobs):
    run = zir("dump", blobs["reduced"])
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    view = zc.GraphStore.deserialize(blobs["reduced"].read_bytes()).nodes()
    # JSON has no tuples: a member's ("input", 0) comes back as a list.
    assert lines == json.loads(json.dumps(view))
    assert any(node["kind"] == "stage" for node in lines)


def test_dot_names_stage_members(blobs):
    run = zir("dot", blobs["reduced"])
    assert run.returncode == 0, run.stderr
    text = run.stdout
    assert text.startswith("digraph zir {") and text.rstrip().endswith("}")
    assert "m0 = mul[in0, in1]" in text
    assert "m0 = add[in0, in0]" in text and "m1 = relu[m0]" in text
    assert "peripheries=2" in text  # the output


def test_dot_around_draws_only_the_neighbourhood(blobs):
    # Node 5 is add(mul, add-identity); one edge away: 2, 4 and the relu 6.
    run = zir("dot", blobs["model"], "--around", 5, "--depth", 1)
    assert run.returncode == 0, run.stderr
    drawn = {line.split()[0] for line in run.stdout.splitlines() if line.startswith("  n") and line.split()[0][1:].isdigit() and "->" not in line}
    assert drawn == {"n2", "n4", "n5", "n6"}
    assert "n2 -> n5" in run.stdout and "n0 -> n2" not in run.stdout


@needs_graphviz
@pytest.mark.parametrize("fmt, magic", [("svg", b"<?xml"), ("png", b"\x89PNG")])
def test_pictures_are_drawn_by_graphviz(blobs, tmp_path, fmt, magic):
    out = tmp_path / f"g.{fmt}"
    run = zir(fmt, blobs["reduced"], "-o", out)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes().startswith(magic)


@pytest.mark.parametrize("maximal", [False, True])
def test_reduce_writes_the_reduced_blob_and_prints_the_report(blobs, tmp_path, maximal):
    out = tmp_path / "r.zir"
    run = zir("reduce", blobs["model"], "-o", out, *(["--maximal"] if maximal else []))
    assert run.returncode == 0, run.stderr
    store = zc.GraphStore.deserialize(blobs["model"].read_bytes())
    reduced, report = store.reduce(maximal_fusion=maximal)
    assert out.read_bytes() == reduced.serialize()
    assert dict(line.split(": ") for line in run.stdout.splitlines()) == {k: str(v) for k, v in report.items()}


def test_reduce_against_chosen_outputs(blobs, tmp_path):
    out = tmp_path / "r.zir"
    run = zir("reduce", blobs["model"], "-o", out, "--outputs", "2,2")
    assert run.returncode == 0, run.stderr
    assert zc.GraphStore.deserialize(out.read_bytes()).node_count() == 3  # x, w, Stage{mul}


def test_verify_accepts_a_canonical_blob(blobs):
    run = zir("verify", blobs["model"])
    assert run.returncode == 0 and run.stdout.startswith("ok: 10 nodes"), run.stdout + run.stderr


def test_verify_reports_the_first_differing_byte(blobs, tmp_path):
    # Trailing bytes are ignored by the reader, so the blob decodes but is not canonical.
    padded = tmp_path / "padded.zir"
    data = blobs["model"].read_bytes()
    padded.write_bytes(data + b"\0\0")
    run = zir("verify", padded)
    assert run.returncode == 1
    assert f"from byte {len(data)} on" in run.stderr


@pytest.mark.parametrize("command", ["info", "dump", "dot", "svg", "png", "reduce", "verify"])
@pytest.mark.parametrize(
    "bad, message",
    [
        ("missing", "cannot read"),
        ("empty", "truncated zorbant IR blob"),
        ("truncated", "truncated zorbant IR blob"),
        ("bad_magic", "bad magic/version"),
        ("bad_tag", "invalid node tag 9"),
        ("bad_member", 'unparseable stage member token "src|mu"'),
    ],
)
def test_bad_file_gives_one_line_and_status_1(blobs, tmp_path, command, bad, message):
    extra = ["-o", tmp_path / "out"] if command in ("svg", "png", "reduce") else []
    run = zir(command, blobs[bad], *extra)
    assert run.returncode == 1
    assert run.stdout == ""
    assert "Traceback" not in run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("zir: ") and message in lines[0], run.stderr
    assert not (tmp_path / "out").exists()


def test_around_an_unknown_node_is_one_line(blobs):
    run = zir("dot", blobs["model"], "--around", 99)
    assert run.returncode == 1 and run.stderr.count("\n") == 1 and "no node with that id" in run.stderr
