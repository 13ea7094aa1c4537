"""The node view (`nodes()`) and the DOT text (`to_dot()`)."""

import math
import os
import re
import shutil
import subprocess
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

from zorbant_core import GraphStore, PayloadDescriptor

from support import DESCRIPTOR_FIELDS as DESCRIPTOR
from support import Blob
from support import float_bits as bits
from support import float_from_bits as f64

HEAD = ["id", "output", "inputs", "kind", "name", "params"]


# ------------------------------------------------------------------ helpers


def exact(view):
    """The view with every float replaced by its bits and every container by
    its items in order, so that == sees NaN payloads, the sign of zero, key
    order and value types."""
    if isinstance(view, float):
        return ("float", bits(view))
    if isinstance(view, dict):
        return ("dict", [(k, exact(v)) for k, v in view.items()])
    if isinstance(view, (list, tuple)):
        return (type(view).__name__, [exact(v) for v in view])
    return (type(view).__name__, view)


def deserialize(data):
    # Blob-built cases run as soon as the durable form is in the module; until
    # then they show up as skips with this reason, never as silent passes.
    try:
        return GraphStore.deserialize(data)
    except NotImplementedError:
        pytest.skip("GraphStore.deserialize is not available yet")


def reduce(store, **kwargs):
    try:
        return store.reduce(**kwargs)
    except NotImplementedError:
        pytest.skip("GraphStore.reduce is not available yet")


def every_kind_store():
    g = GraphStore()
    x = g.add_source("x", {"b": 1.5, "a": True})
    y = g.add_source("y")
    a = g.add_op("add", [x, y], {"alpha": -3, "tag": "t\"\\"})
    g.add_op("twice", [a, a])
    r = g.add_reduction("sum", [a], {"axis": -1, "nan": f64(0x7FF8000000000123), "nz": -0.0})
    g.add_external(PayloadDescriptor(**DESCRIPTOR), [r])
    g.add_external(dict(DESCRIPTOR, preprocessing_ref=""), [r], {"n": 2})
    g.add_exchange([r], {"scheme": "hash"})
    g.add_exchange([])
    return g


# ------------------------------------------------------------------ nodes()


def test_new_store_has_no_nodes():
    assert GraphStore().nodes() == []


def test_source_dict_is_exact_with_its_key_order():
    g = GraphStore()
    g.add_source("x")
    [node] = g.nodes()
    assert node == {"id": 0, "output": False, "inputs": [], "kind": "source", "name": "x", "params": {}}
    assert list(node) == HEAD


@pytest.mark.parametrize(
    "add, expected",
    [
        (lambda g: g.add_source("s"), {"kind": "source", "name": "s", "inputs": []}),
        (lambda g: g.add_op("f", [0, 0]), {"kind": "op", "name": "f", "inputs": [0, 0]}),
        (lambda g: g.add_reduction("r", [0]), {"kind": "reduction", "name": "r", "inputs": [0]}),
        (lambda g: g.add_exchange([0]), {"kind": "exchange", "name": "", "inputs": [0]}),
        (lambda g: g.add_exchange([]), {"kind": "exchange", "name": "", "inputs": []}),
    ],
    ids=["source", "op", "reduction", "exchange", "exchange-no-inputs"],
)
def test_kind_name_and_inputs(add, expected):
    g = GraphStore()
    g.add_source("base")
    new_id = add(g)
    node = g.nodes()[new_id]
    assert list(node) == HEAD
    assert {k: node[k] for k in expected} == expected


@pytest.mark.parametrize("ref, shown", [(None, None), ("", ""), ("prep", "prep")])
def test_external_descriptor_dict(ref, shown):
    g = GraphStore()
    g.add_external(PayloadDescriptor(**DESCRIPTOR, preprocessing_ref=ref), [], {"n": 2})
    [node] = g.nodes()
    assert list(node) == HEAD + ["descriptor"]
    assert node["kind"] == "external" and node["name"] == "" and node["params"] == {"n": 2}
    assert list(node["descriptor"].items()) == list(DESCRIPTOR.items()) + [("preprocessing_ref", shown)]


def test_params_come_back_in_key_order_with_python_types():
    g = GraphStore()
    g.add_source("x", {"b": 1.5, "a": True, "B": 7, "é": "text", "aa": 0.0})
    params = g.nodes()[0]["params"]
    assert list(params.items()) == [("B", 7), ("a", True), ("aa", 0.0), ("b", 1.5), ("é", "text")]
    assert [type(v) for v in params.values()] == [int, bool, float, float, str]


def test_floats_keep_their_bits():
    payload_nan, neg_nan = f64(0x7FF8000000000123), f64(0xFFF8000000000000)
    g = GraphStore()
    g.add_source("x", {"p": payload_nan, "q": neg_nan, "z": -0.0, "big": 1e308, "tiny": 5e-324})
    params = g.nodes()[0]["params"]
    assert {k: bits(v) for k, v in params.items()} == {
        "p": 0x7FF8000000000123, "q": 0xFFF8000000000000, "z": bits(-0.0),
        "big": bits(1e308), "tiny": 1,
    }


def test_view_is_a_copy_taken_at_call_time():
    g = GraphStore()
    g.add_source("x", {"k": 1})
    view = g.nodes()
    view[0]["params"]["k"] = 2
    view[0]["inputs"].append(5)
    view.append("junk")
    g.add_source("y")
    assert len(view) == 2
    assert g.nodes()[0] == {"id": 0, "output": False, "inputs": [], "kind": "source", "name": "x",
                            "params": {"k": 1}}
    assert len(g.nodes()) == 2
    assert g.nodes() is not g.nodes()


def test_nodes_and_to_dot_take_no_arguments():
    g = GraphStore()
    for method in (g.nodes, g.to_dot):
        with pytest.raises(TypeError):
            method(1)


def test_docstrings_and_signatures():
    import inspect

    assert GraphStore.nodes.__text_signature__ == "($self)"
    assert GraphStore.nodes.__doc__ == (
        "Structured, read-only view of every node in id order (plan M9: `inspect` renders the IR and\n"
        "`reproduce` interprets it). Each entry is a dict with `id`, `kind`\n"
        "(source|op|reduction|external|stage), `name`, `params`, `inputs`, `output` (bool), plus a\n"
        "`descriptor` dict for external nodes and `n_members` for stage nodes.")
    assert GraphStore.to_dot.__text_signature__ == "($self)"
    assert GraphStore.to_dot.__doc__ is None
    assert list(inspect.signature(GraphStore().to_dot).parameters) == []


# Stage nodes and output marks exist only in stores from a blob or a reduction.


def test_marked_nodes_report_output():
    g = Blob().source("x").source("y").op("f", [0, 1]).store(outputs=[2, 0])
    assert [n["output"] for n in g.nodes()] == [True, False, True]


def test_stage_node_from_a_blob():
    key = "op|add|scalar=f0000000000000000;side=sr"
    g = (Blob().source("x").source("y")
         .stage([0, 1], [(key, [(False, 0), (False, 1)]), ("red|sum|axis=i-1", [(True, 0)])])
         .store(outputs=[2]))
    stage = g.nodes()[2]
    assert list(stage) == HEAD + ["n_members", "members"]
    assert stage["id"] == 2 and stage["output"] is True and stage["inputs"] == [0, 1]
    assert stage["kind"] == "stage" and stage["name"] == "" and stage["params"] == {}
    assert stage["n_members"] == 2
    first, second = stage["members"]
    assert list(first) == ["kind", "name", "params", "inputs"]
    assert first == {"kind": "op", "name": "add", "params": {"scalar": 0.0, "side": "r"},
                     "inputs": [("input", 0), ("input", 1)]}
    assert second == {"kind": "red", "name": "sum", "params": {"axis": -1}, "inputs": [("member", 0)]}
    assert all(type(ref) is tuple for ref in first["inputs"] + second["inputs"])


@pytest.mark.parametrize(
    "key, member",
    [
        ("op|", {"kind": "op", "name": "", "params": {}}),
        ("op|a%7Cb%3D|k=s%3B", {"kind": "op", "name": "a|b=", "params": {"k": ";"}}),
        ("op|m|k=fFF", {"kind": "op", "name": "m", "params": {"k": f64(0xFF)}}),
        ("op|m|b=btrue;a=i-5", {"kind": "op", "name": "m", "params": {"a": -5, "b": True}}),
        # A repeated key keeps its first position and takes its last value.
        ("op|m|b=i0;a=i1;a=i2", {"kind": "op", "name": "m", "params": {"a": 2, "b": 0}}),
    ],
)
def test_member_dicts_parse_their_keys(key, member):
    g = Blob().source("x").stage([0], [(key, [(False, 0)])]).store()
    got = g.nodes()[1]["members"][0]
    assert {k: got[k] for k in member} == member
    assert list(got["params"]) == list(member["params"])


def test_member_float_from_key_keeps_the_key_bits():
    g = Blob().source("x").stage([0], [("op|m|k=f7ff8000000000001", [(False, 0)])]).store()
    assert bits(g.nodes()[1]["members"][0]["params"]["k"]) == 0x7FF8000000000001


@pytest.mark.parametrize(
    "key, message",
    [
        ("src|x", 'unparseable stage member token "src|x"'),
        ("op", 'unparseable stage member token "op"'),
        ('op|x|k=\t"\\\u0301\u00a0\x00', 'unparseable stage member token "op|x|k=\\t\\"\\\\\\u{301}\\u{a0}\\0"'),
    ],
)
def test_unparseable_member_key_fails_the_whole_call(key, message):
    g = Blob().source("x").stage([0], [("op|fine", []), (key, [(False, 0)])]).store()
    with pytest.raises(ValueError) as info:
        g.nodes()
    assert str(info.value) == message
    assert type(info.value) is ValueError
    # The DOT text does not parse member keys.
    assert "Stage[2 members]" in g.to_dot()


def test_repeated_parameter_keys_from_a_blob():
    g = Blob().source("x", [("b", 0), ("a", 1), ("a", "two"), ("a", 3.0)]).store()
    params = g.nodes()[0]["params"]
    assert list(params.items()) == [("a", 3.0), ("b", 0)]
    assert_dot_accepted(g.to_dot())


def test_nodes_of_a_deserialized_store_equal_the_original():
    g = every_kind_store()
    try:
        data = g.serialize()
    except NotImplementedError:
        pytest.skip("GraphStore.serialize is not available yet")
    copy = deserialize(data)
    assert exact(copy.nodes()) == exact(g.nodes())
    assert copy.to_dot() == g.to_dot()

    marked = deserialize(g.serialize(outputs=[8, 3, 8]))
    assert [n["id"] for n in marked.nodes() if n["output"]] == [3, 8]
    assert exact(deserialize(marked.serialize()).nodes()) == exact(marked.nodes())


def test_stage_nodes_of_a_reduced_store():
    g = GraphStore()
    x = g.add_source("x")
    a = g.add_op("add", [x], {"scalar": 0.5, "side": "r"})
    b = g.add_op("mul", [a, x])
    c = g.add_op("neg", [b])
    reduced, report = reduce(g, outputs=[c])
    view = reduced.nodes()
    stages = [n for n in view if n["kind"] == "stage"]
    assert stages and report["stages"] == len(stages)
    for stage in stages:
        assert list(stage) == HEAD + ["n_members", "members"]
        assert stage["name"] == "" and stage["params"] == {}
        assert stage["n_members"] == len(stage["members"])
        for i, member in enumerate(stage["members"]):
            assert list(member) == ["kind", "name", "params", "inputs"]
            assert member["kind"] in ("op", "red")
            for tag, index in member["inputs"]:
                assert (tag, type(index)) in (("input", int), ("member", int))
                assert index < (len(stage["inputs"]) if tag == "input" else i)
    assert [n["id"] for n in view if n["output"]] == reduced.outputs()
    # The chain fuses into one stage; its members read back from their keys.
    assert exact(view) == exact([
        {"id": 0, "output": False, "inputs": [], "kind": "source", "name": "x", "params": {}},
        {"id": 1, "output": True, "inputs": [0], "kind": "stage", "name": "", "params": {}, "n_members": 3,
         "members": [
             {"kind": "op", "name": "add", "params": {"scalar": 0.5, "side": "r"}, "inputs": [("input", 0)]},
             {"kind": "op", "name": "mul", "params": {}, "inputs": [("member", 0), ("input", 0)]},
             {"kind": "op", "name": "neg", "params": {}, "inputs": [("member", 1)]},
         ]},
    ])
    assert dot_of(reduced) == (
        "digraph zorbant {\n"
        '  n0 [label="Source x"];\n'
        '  n1 [label="Stage[3 members]", shape=doublecircle];\n'
        "  n0 -> n1;\n"
        "}\n"
    )


def test_reduced_member_floats_carry_canonical_bits():
    g = GraphStore()
    x = g.add_source("x")
    y = g.add_op("f", [x], {"k": f64(0xFFF8000000000123), "z": -0.0})
    reduced, _ = reduce(g, outputs=[y])
    [member] = reduced.nodes()[1]["members"]
    assert {k: bits(v) for k, v in member["params"].items()} == {"k": 0x7FF8000000000000, "z": bits(-0.0)}


def test_views_leak_no_python_objects(python_memory_growth):
    # Every path of both renderings, the failing member key included, run
    # many times: Python memory must not grow with the count.

    stores = [every_kind_store(),
              Blob().source("x").stage([0], [("op|f|k=f7ff8000000000001", [(False, 0)]),
                                             ("op|g|s=sz", [(True, 0), (False, 0)])]).store([1]),
              Blob().source("x").stage([0], [("op|fine", []), ("src|x", [])]).store()]

    def run(times):
        for _ in range(times):
            for g in stores:
                g.to_dot()
                try:
                    g.nodes()
                except ValueError:
                    pass

    grown = python_memory_growth(run, warmup=30)
    assert grown < 20_000, grown


# ------------------------------------------------------------------ to_dot()


def assert_dot_accepted(text):
    """Graphviz must read every DOT text the module writes."""
    dot = shutil.which("dot")
    if dot is None:
        pytest.skip("Graphviz's dot is not installed")
    done = subprocess.run([dot, "-Tsvg"], input=text.encode(), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert b"<svg" in done.stdout


def dot_of(g):
    text = g.to_dot()
    assert_dot_accepted(text)
    return text


def vertex_lines(text):
    return [line for line in text.splitlines() if " [label=" in line]


def test_empty_store_renders_two_lines():
    assert dot_of(GraphStore()) == "digraph zorbant {\n}\n"


def test_seven_line_example():
    g = Blob().source("x").op("add", [0, 0]).op("scale", [1], [("factor", 2.0), ("mode", "fast")]).store([2])
    assert dot_of(g) == (
        "digraph zorbant {\n"
        '  n0 [label="Source x"];\n'
        '  n1 [label="Op add"];\n'
        '  n2 [label="Op scale {factor=2, mode=\\"fast\\"}", shape=doublecircle];\n'
        "  n0 -> n1;\n"
        "  n0 -> n1;\n"
        "  n1 -> n2;\n"
        "}\n"
    )


def test_unmarked_store_built_from_python():
    g = GraphStore()
    x = g.add_source("x")
    g.add_op("add", [x, x])
    g.add_op("scale", [1], {"mode": "fast", "factor": 2.0})
    g.add_op("nullary", [])
    assert dot_of(g) == (
        "digraph zorbant {\n"
        '  n0 [label="Source x"];\n'
        '  n1 [label="Op add"];\n'
        '  n2 [label="Op scale {factor=2, mode=\\"fast\\"}"];\n'
        '  n3 [label="Op nullary"];\n'
        "  n0 -> n1;\n"
        "  n0 -> n1;\n"
        "  n1 -> n2;\n"
        "}\n"
    )


@pytest.mark.parametrize(
    "add, label",
    [
        (lambda g: g.add_source('a"b\\c'), 'Source a\\"b\\\\c'),
        (lambda g: g.add_source(""), "Source "),
        (lambda g: g.add_source("x", {"n": 2}), "Source x {n=2}"),
        (lambda g: g.add_op("neg", [], {"k": -3}), "Op neg {k=-3}"),
        (lambda g: g.add_op("neg", [], {"k": 1.0}), "Op neg {k=1}"),
        (lambda g: g.add_op("neg", [], {"k": True}), "Op neg {k=true}"),
        (lambda g: g.add_op("neg", [], {"k": False}), "Op neg {k=false}"),
        (lambda g: g.add_op("f", [], {"b": "s", "a": 0.5, "B": 1}), 'Op f {B=1, a=0.5, b=\\"s\\"}'),
        (lambda g: g.add_reduction("sum", [], {"axis": -1}), "Reduction sum {axis=-1}"),
        (lambda g: g.add_external(DESCRIPTOR, []), "External m:h [fw 1]"),
        (lambda g: g.add_external(dict(DESCRIPTOR, preprocessing_ref="p"), [], {"n": 2}),
         "External m:h [fw 1] {n=2}"),
        (lambda g: g.add_exchange([]), "Exchange"),
        (lambda g: g.add_exchange([], {"scheme": "hash"}), 'Exchange {scheme=\\"hash\\"}'),
        # Keys are written unchanged; only Str values take the quoted form.
        (lambda g: g.add_op("f", [], {'k"=': 't\t"'}), 'Op f {k\\"==\\"t\\\\t\\\\\\"\\"}'),
    ],
)
def test_labels(add, label):
    g = GraphStore()
    add(g)
    assert vertex_lines(dot_of(g)) == [f'  n0 [label="{label}"];']


def test_stage_label():
    g = Blob().source("x").stage([0, 0], [("op|f", [(False, 0)])]).store([1])
    assert dot_of(g).splitlines()[2:] == [
        '  n1 [label="Stage[1 members]", shape=doublecircle];', "  n0 -> n1;", "  n0 -> n1;", "}"]


@pytest.mark.parametrize(
    "value, shown",
    [
        (2.0, "2"), (0.5, "0.5"), (0.1, "0.1"), (-1.25, "-1.25"), (1e21, "1000000000000000000000"),
        (1e23, "100000000000000000000000"), (2.0**64, "18446744073709552000"), (1e-7, "0.0000001"),
        (0.0, "0"), (-0.0, "-0"), (math.nan, "NaN"), (f64(0xFFF8000000000001), "NaN"),
        (math.inf, "inf"), (-math.inf, "-inf"), (5e-324, "0." + "0" * 323 + "5"),
    ],
)
def test_float_display(value, shown):
    g = GraphStore()
    g.add_source("x", {"v": value})
    assert vertex_lines(dot_of(g)) == [f'  n0 [label="Source x {{v={shown}}}"];']


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_float_display_reads_back_exactly(value):
    g = GraphStore()
    g.add_source("x", {"v": value})
    shown = re.fullmatch(r'  n0 \[label="Source x \{v=(.*)\}"\];', vertex_lines(g.to_dot())[0]).group(1)
    assert re.fullmatch(r"-?\d+(\.\d+)?", shown)
    assert bits(float(shown)) == bits(value)
    # As short as the interpreter's own shortest repr: the same significant digits.
    significant = lambda text: text.lstrip("-").split("e")[0].replace(".", "").strip("0")
    assert significant(shown) == significant(repr(value))


TRICKY = [
    'q"uote', "back\\slash", "trailing\\", "\\", '\\"', "line\nfeed", "back\\\nslash-newline",
    "cr\r", "tab\t", "{braces} [brackets] ;semi", "a -> b", "}", "digraph g {", "<b>html</b>",
    "\\N \\G \\L \\l \\n", "é中😀", "e\u0301", "\u00a0\u3000\u2028\u200b\ufeff", "\ue000\U000f0000",
    "\x01\x1f\x7f\x85", "", " ", "%", "|", "=",
]


@pytest.mark.parametrize("text", TRICKY)
def test_graphviz_reads_tricky_names_and_strings(text):
    g = GraphStore()
    x = g.add_source(text, {text: text, "f": 1e300})
    g.add_op(text, [x, x], {"s": text})
    g.add_reduction(text, [1], {"s": text})
    g.add_external(dict(DESCRIPTOR, kind=text, content_hash=text, framework=text, version=text), [2])
    g.add_exchange([3], {"s": text})
    out = dot_of(g)
    assert out.startswith("digraph zorbant {\n") and out.endswith("  n3 -> n4;\n}\n")
    assert len(out.splitlines()) >= 11


def test_graphviz_reads_nul_in_strings():
    # NUL inside a Str value takes the quoted form (\0); in a name it is
    # written as it is, which is all the label rules allow.
    g = GraphStore()
    g.add_source("x", {"s": "a\x00b"})
    assert vertex_lines(dot_of(g)) == ['  n0 [label="Source x {s=\\"a\\\\0b\\"}"];']


def test_graphviz_reads_every_kind_and_marks():
    g = every_kind_store()
    text = dot_of(g)
    assert len(vertex_lines(text)) == g.node_count()
    edges = [line for line in text.splitlines() if " -> " in line]
    assert edges == [f"  n{j} -> n{i};" for n in g.nodes() for i in [n["id"]] for j in n["inputs"]]


def _table_version():
    path = "/usr/share/unicode/DerivedCoreProperties.txt"
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        m = re.search(r"(\d+\.\d+\.\d+)", f.readline())
    return m and m.group(1)


@pytest.mark.skipif(_table_version() != unicodedata.unidata_version,
                    reason="the interpreter's Unicode database differs from the build's")
def test_quoted_form_agrees_with_an_independent_unicode_database():
    # Grapheme_Extend is Mn + Me + Other_Grapheme_Extend.
    other_extend = set()
    with open("/usr/share/unicode/PropList.txt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line.endswith("Other_Grapheme_Extend"):
                lo, _, hi = line.split(";")[0].strip().partition("..")
                other_extend.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    unprintable = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me"}
    named = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x00: "\\0", 0x5C: "\\\\", 0x22: '\\"'}

    code_points = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    expected = []
    for cp in code_points:
        if cp in named:
            expected.append(named[cp])
        elif cp != 0x20 and (unicodedata.category(chr(cp)) in unprintable or cp in other_extend):
            expected.append("\\u{%x}" % cp)
        else:
            expected.append(chr(cp))
    g = GraphStore()
    g.add_source("", {"s": "".join(map(chr, code_points))})
    quoted = '"' + "".join(expected) + '"'
    label = "Source  {s=" + quoted + "}"
    assert g.to_dot() == 'digraph zorbant {\n  n0 [label="' + label.replace("\\", "\\\\").replace('"', '\\"') + '"];\n}\n'
