"""The installed zir tool: the console script, `show`, partial reads with
--around, the size limit of pictures, and repeated output ids in verify."""

import subprocess
import sys

import pytest

import zorbant
import zorbant_core as zc
from support import Blob
from test_zorbant_format import model


def zir(*args):
    return subprocess.run([sys.executable, "-m", "zorbant.zir", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def chain(n):
    g = zc.GraphStore()
    x = g.add_source("x")
    for _ in range(n - 1):
        x = g.add_op("neg", [x])
    return zc.GraphStore.deserialize(g.serialize(outputs=[x]))


@pytest.fixture
def files(tmp_path):
    g, out = model()
    stores = {"model": zc.GraphStore.deserialize(g.serialize(outputs=[out])), "reduced": g.reduce(outputs=[out])[0],
              "chain": chain(2001)}
    paths = {}
    for name, store in stores.items():
        paths[name] = tmp_path / f"{name}.zir"
        paths[name].write_bytes(store.serialize())
    # A node repeated: the store's reader folds it, so record 2 is not node 2.
    paths["repeat"] = tmp_path / "repeat.zir"
    paths["repeat"].write_bytes(Blob().source("x").source("x").source("y").op("neg", [1]).op("add", [0, 2]).bytes([3, 3]))
    return paths


def test_console_script_is_installed(venv_tool, files):
    run = subprocess.run([venv_tool("zir"), "show", files["reduced"]], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    from importlib import metadata

    (entry,) = [e for e in metadata.entry_points(group="console_scripts") if e.name == "zir"]
    assert entry.value == "zorbant.zir:main"


@pytest.mark.parametrize("name", ["model", "reduced", "chain", "repeat"])
def test_show_prints_the_listing_of_the_store(files, name):
    run = zir("show", files[name])
    assert run.returncode == 0, run.stderr
    assert run.stdout == zorbant.format(zc.GraphStore.deserialize(files[name].read_bytes()))
    limited = zir("show", files[name], "--limit", 2)
    assert limited.stdout == zorbant.format(zc.GraphStore.deserialize(files[name].read_bytes()), limit=2)


def test_show_around_lists_only_the_neighbourhood(files):
    run = zir("show", files["model"], "--around", 5, "--depth", 1)
    assert run.returncode == 0, run.stderr
    lines = zorbant.format(zc.GraphStore.deserialize(files["model"].read_bytes())).splitlines()
    assert run.stdout.splitlines() == [
        "; ... 2 nodes not shown", lines[2], "; ... 1 node not shown", *lines[4:7], "; ... 3 nodes not shown", lines[-1],
    ]
    # The repeated record is folded first: ids are the store's.
    run = zir("show", files["repeat"], "--around", 2, "--depth", 0)
    assert run.stdout == "; ... 2 nodes not shown\n%2 = neg(%1)\n; ... 1 node not shown\nreturn %3\n"


def test_dot_around_on_a_repeat_draws_the_stores_ids(files):
    run = zir("dot", files["repeat"], "--around", 3, "--depth", 1)
    assert run.returncode == 0, run.stderr
    assert "n0 -> n3" in run.stdout and "n2 -> n3" in run.stdout and "#3 add" in run.stdout


@pytest.mark.parametrize("fmt", ["svg", "png"])
def test_large_pictures_need_force(files, tmp_path, fmt):
    out = tmp_path / f"g.{fmt}"
    run = zir(fmt, files["chain"], "-o", out)
    assert run.returncode == 1 and not out.exists()
    (line,) = run.stderr.splitlines()
    assert "2001 nodes to draw, more than 2000" in line and "--around ID --depth K" in line and "--force" in line
    # A part of it is drawn without --force.
    assert zir("dot", files["chain"], "--around", 1000, "--depth", 3).stdout.count(" -> ") == 6


@pytest.mark.parametrize("command", ["verify", "info"])
def test_repeated_output_ids_are_a_property_of_the_blob(tmp_path, command):
    g = zc.GraphStore()
    y = g.add_op("neg", [g.add_source("x")])
    path = tmp_path / "twice.zir"
    path.write_bytes(g.serialize(outputs=[y, y]))
    run = zir(command, path)
    assert run.returncode == 0, run.stderr
    assert "the output list names node 1 more than once (a store marks each once)" in run.stdout
    assert ("ok: 2 nodes" if command == "verify" else "round trip: byte-identical") in run.stdout


@pytest.mark.parametrize("args, message", [(["--limit", -1], "--limit"), (["--around", 1, "--limit", 2], "--limit"),
                                           (["--depth", 1], "--depth needs --around"),
                                           (["--around", 99], "no node with that id")])
def test_show_argument_errors_are_one_line(files, args, message):
    run = zir("show", files["model"], *args)
    assert run.returncode == 1 and run.stdout == "" and run.stderr.count("\n") == 1 and message in run.stderr


def test_subcommands_come_from_the_registry():
    from zorbant import zir as tool

    assert list(tool.SUBCOMMANDS) == [
        "info", "dump", "show", "dot", "svg", "png", "reduce", "verify", "origins", "explain"
    ]
    with pytest.raises(ValueError, match="registered twice"):
        tool.subcommand("info", "again")(tool.cmd_info)
