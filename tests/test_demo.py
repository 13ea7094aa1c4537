"""The demo is the module's main job end to end; it must keep running."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[1] / "demo" / "demo.py"


def test_demo_builds_reduces_serializes_and_renders(tmp_path):
    env = dict(os.environ, ZORBANT_DEMO_OUT=str(tmp_path))
    run = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "round trip byte-identical" in run.stdout
    dot = (tmp_path / "reduced.dot").read_text(encoding="utf-8")
    assert dot.startswith("digraph zorbant {\n") and dot.endswith("}\n")
    assert "shape=doublecircle" in dot


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_demo_picture_names_stage_members(tmp_path):
    # A person reading the SVG sees what each stage does, not a member count.
    env = dict(os.environ, ZORBANT_DEMO_OUT=str(tmp_path))
    run = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    svg = (tmp_path / "reduced.svg").read_text(encoding="utf-8")
    assert "m0 = mul[in0, in1]" in svg and "m1 = relu[m0]" in svg
