"""zorbant.format: the text listing of a store, one line per node."""

import pytest

import zorbant
import zorbant_core as zc
from support import Blob


def model():
    g = zc.GraphStore()
    x = g.add_source("x", {"shape": "f32[8]"})
    w = g.add_source("w")
    a = g.add_op("mul", [x, w])
    b = g.add_op("mul", [w, x])
    c = g.add_op("add", [b], {"scalar": 0.0, "side": "r"})
    r = g.add_op("relu", [g.add_op("add", [a, c])])
    s = g.add_reduction("sum", [r], {"axis": -1})
    d = zc.PayloadDescriptor(kind="onnx", content_hash="h1", framework="ort", version="1", io_schema="f32",
                             preprocessing_ref="p")
    e = g.add_external(d, [s], {"batch": 4})
    return g, g.add_exchange([e], {"scheme": "hash"})


def test_every_kind_has_its_line_and_outputs_are_marked():
    g, out = model()
    reduced, _ = g.reduce(outputs=[out])
    assert zorbant.format(reduced) == (
        '%0 = source x {shape="f32[8]"}\n'
        "%1 = source w\n"
        "%2 = stage[m0 = mul(in0, in1)](%0, %1)\n"
        "%3 = stage[m0 = add(in0, in0); m1 = relu(m0)](%2)\n"
        "%4 = reduction sum(%3) {axis=-1}\n"
        '%5 = external[kind="onnx", content_hash="h1", framework="ort", version="1", io_schema="f32", '
        'preprocessing_ref="p"](%4) {batch=4}\n'
        '%6 = exchange(%5) {scheme="hash"}  ; output\n'
        "return %6\n"
    )
    # A store built in Python has no marks: no marker, no return line.
    assert zorbant.format(g).splitlines()[4] == '%4 = add(%3) {scalar=0.0, side="r"}'
    assert "return" not in zorbant.format(g)


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1.0"),  # a float stays a float: int 1 is another node
        (1, "1"),
        (-0.0, "-0.0"),
        (0.5, "0.5"),
        (1e21, "1000000000000000000000.0"),
        (1e-7, "0.0000001"),
        (float("nan"), "NaN"),
        (float("-inf"), "-inf"),
        (-(2**63), "-9223372036854775808"),
        (True, "true"),
        ("r", '"r"'),
        ('a"b\\c\n\t', '"a\\"b\\\\c\\n\\t"'),
        ("\u00a0\u0301", '"\\u{a0}\\u{301}"'),  # unprintable and combining: as the DOT text writes them
        ("é" * 64, '"' + "é" * 64 + '"'),
        ("é" * 70, '"' + "é" * 64 + '"...(+6 chars)'),
    ],
)
def test_parameter_values_print_exactly(value, text):
    g = zc.GraphStore()
    g.add_source("x", {"v": value})
    assert zorbant.format(g) == f"%0 = source x {{v={text}}}\n"


def test_names_and_keys_that_are_not_words_are_quoted():
    g = zc.GraphStore()
    x = g.add_source("my input")
    g.add_op("", [x, x], {"a key": 1, "b.c_2": 2})
    assert zorbant.format(g) == '%0 = source "my input"\n%1 = ""(%0, %0) {"a key"=1, b.c_2=2}\n'


@pytest.mark.parametrize(
    "limit, shown, skipped",
    [(0, [], 10), (1, [0], 9), (3, [0, 1, 9], 7), (4, [0, 1, 8, 9], 6), (10, list(range(10)), 0), (99, list(range(10)), 0)],
)
def test_limit_shows_the_first_and_last_nodes(limit, shown, skipped):
    g = zc.GraphStore()
    x = g.add_source("x")
    for _ in range(9):
        x = g.add_op("neg", [x])
    lines = zorbant.format(g, limit=limit).splitlines()
    assert [int(line.split()[0][1:]) for line in lines if line.startswith("%")] == shown
    assert sum(f"; ... {skipped} nodes not shown" == line for line in lines) == (skipped > 0)


@pytest.mark.parametrize("limit, error", [(-1, ValueError), (1.5, TypeError), (True, TypeError)])
def test_bad_limit(limit, error):
    with pytest.raises(error):
        zorbant.format(zc.GraphStore(), limit=limit)


def test_empty_store_and_reduction_members():
    assert zorbant.format(zc.GraphStore()) == ""
    blob = Blob().source("x").stage([0], [("red|sum|axis=i-1", [(False, 0)]), ("op|relu", [(True, 0)])]).bytes([1, 1])
    assert zorbant.format(zc.GraphStore.deserialize(blob)) == (
        "%0 = source x\n%1 = stage[m0 = reduction sum(in0) {axis=-1}; m1 = relu(m0)](%0)  ; output\nreturn %1\n"
    )


def test_unreadable_member_key_raises_as_the_node_view_does():
    store = zc.GraphStore.deserialize(Blob().source("x").stage([0], [("src|mu", [])]).bytes())
    with pytest.raises(ValueError) as view_error:
        store.nodes()
    with pytest.raises(ValueError) as format_error:
        zorbant.format(store)
    assert str(format_error.value) == str(view_error.value)
