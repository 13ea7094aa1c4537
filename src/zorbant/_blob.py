"""The blob's record layout from Python: writing records from node views
(for `from_networkx`) and reading one record back into a node view (for
the zir tool, which reads only the records it draws).

The layout is the canonical byte form of zorbant_core (magic "ZIR1",
little-endian, node records in id order, then the output ids). Parameter
maps are written sorted by key bytes, as the store keeps them, so a graph
written here from a store's own views gives that store's bytes.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    from zorbant_core import NodeView, ParamValue, StageMemberView

MAGIC = b"ZIR1"
KINDS = ("source", "op", "reduction", "external", "stage", "exchange")
DESCRIPTOR_FIELDS = ("kind", "content_hash", "framework", "version", "io_schema")
_CANONICAL_NAN = 0x7FF8000000000000
_I64 = (-(2**63), 2**63 - 1)
_U32_MAX = 2**32 - 1

_u8 = struct.Struct("<B").pack
_u32 = struct.Struct("<I").pack
_u64 = struct.Struct("<Q").pack
_i64 = struct.Struct("<q").pack
_f64 = struct.Struct("<d").pack
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")
_Q = struct.Struct("<Q")


class RecordError(ValueError):
    """A node that no blob can hold; the message names the reason."""


# ------------------------------------------------------------------ writing


def _text(value: object, what: str) -> bytes:
    if not isinstance(value, str):
        raise RecordError(f"{what} must be a str, not {type(value).__name__}")
    try:
        data = value.encode("utf-8")
    except UnicodeEncodeError:
        raise RecordError(f"{what} is not valid Unicode text (it holds a lone surrogate)") from None
    if len(data) > _U32_MAX:
        raise RecordError(f"{what} is too long for the blob")
    return _u32(len(data)) + data


def _param_entries(params: object, what: str = "params") -> list[tuple[bytes, object]]:
    if not isinstance(params, dict):
        raise RecordError(f"{what} must be a dict, not {type(params).__name__}")
    entries = []
    for key, value in cast("dict[object, object]", params).items():
        if not isinstance(key, str):
            raise RecordError(f"{what} keys must be str, not {type(key).__name__}")
        entries.append((_text(key, f"the {what} key {key!r}"), value))
    # Sorted by key bytes: the text's length prefix must not take part.
    entries.sort(key=lambda e: e[0][4:])
    return entries


def _params(params: object) -> bytes:
    entries = _param_entries(params)
    out = [_u32(len(entries))]
    for key, value in entries:
        out.append(key)
        if isinstance(value, bool):
            out.append(b"\x02" + _u8(int(value)))
        elif isinstance(value, int):
            if not _I64[0] <= value <= _I64[1]:
                raise RecordError(f"the parameter {key[4:].decode()!r} = {value} does not fit in 64 bits")
            out.append(b"\x00" + _i64(value))
        elif isinstance(value, float):
            out.append(b"\x01" + _f64(value))
        elif isinstance(value, str):
            out.append(b"\x03" + _text(value, f"the parameter {key[4:].decode()!r}"))
        else:
            raise RecordError(
                f"the parameter {key[4:].decode()!r} is a {type(value).__name__}; values are int, float, bool or str"
            )
    return b"".join(out)


def _ids(ids: Sequence[int]) -> bytes:
    return _u32(len(ids)) + b"".join(_u64(i) for i in ids)


def escape_key_text(text: str) -> str:
    return text.replace("%", "%25").replace(";", "%3B").replace("=", "%3D").replace("|", "%7C")


def unescape_key_text(text: str) -> str:
    return text.replace("%7C", "|").replace("%3D", "=").replace("%3B", ";").replace("%25", "%")


def _key_value(value: object, key: str) -> str:
    if isinstance(value, bool):
        return "btrue" if value else "bfalse"
    if isinstance(value, int):
        if not _I64[0] <= value <= _I64[1]:
            raise RecordError(f"the member parameter {key!r} = {value} does not fit in 64 bits")
        return f"i{value}"
    if isinstance(value, float):
        bits = _CANONICAL_NAN if math.isnan(value) else _Q.unpack(_f64(value))[0]
        return f"f{bits:016x}"
    if isinstance(value, str):
        return "s" + escape_key_text(value)
    raise RecordError(f"the member parameter {key!r} is a {type(value).__name__}; values are int, float, bool or str")


def member_key(kind: object, name: object, params: object) -> str:
    """A stage member's operation key, as stage fusion writes it."""
    if kind not in ("op", "red"):
        raise RecordError(f'a member kind is "op" or "red", not {kind!r}')
    if not isinstance(name, str):
        raise RecordError(f"a member name must be a str, not {type(name).__name__}")
    entries = _param_entries(params, "member params")
    head = f"{kind}|{escape_key_text(name)}"
    if not entries:
        return head
    items = []
    for key_bytes, value in entries:
        key = key_bytes[4:].decode("utf-8")
        items.append(f"{escape_key_text(key)}={_key_value(value, key)}")
    return head + "|" + ";".join(items)


def _members(members: object, n_inputs: int) -> bytes:
    if not isinstance(members, list) or not members:
        raise RecordError("a stage's members must be a non-empty list")
    out = [_u32(len(members))]
    for j, member in enumerate(cast("list[object]", members)):
        if not isinstance(member, Mapping):
            raise RecordError(f"member {j} must be a dict")
        m = cast("Mapping[str, Any]", member)
        for field in ("kind", "name", "inputs"):
            if field not in m:
                raise RecordError(f'member {j} has no "{field}"')
        out.append(_text(member_key(m["kind"], m["name"], m.get("params", {})), f"member {j}'s key"))
        refs = m["inputs"]
        if not isinstance(refs, (list, tuple)):
            raise RecordError(f"member {j}'s inputs must be a list")
        out.append(_u32(len(refs)))
        for ref in cast("Sequence[object]", refs):
            if not (isinstance(ref, (list, tuple)) and len(ref) == 2):
                raise RecordError(f'member {j}: an input is ("input", i) or ("member", k), not {ref!r}')
            where, index = cast("Sequence[object]", ref)
            if where not in ("input", "member") or not isinstance(index, int) or not 0 <= index <= _U32_MAX:
                raise RecordError(f'member {j}: an input is ("input", i) or ("member", k), not {ref!r}')
            if where == "member" and index >= j:
                raise RecordError(f"member {j} uses member {index}, which is not an earlier member")
            out.append(_u8(where == "member") + _u32(index))
    del n_inputs  # input slots are not checked against the stage's inputs, as the reader does not
    return b"".join(out)


def encode_record(node: Mapping[str, Any], inputs: Sequence[int]) -> bytes:
    """The record of one node given as a node view (its own "inputs" ignored).

    Raises RecordError naming what no blob can hold."""
    kind = node.get("kind")
    if kind not in KINDS:
        raise RecordError(f"unknown kind {kind!r} (one of {', '.join(KINDS)})")
    tag = KINDS.index(kind)
    head = _u8(tag)
    if kind in ("source", "op", "reduction"):
        if "name" not in node:
            raise RecordError(f'a {kind} needs a "name"')
        head += _text(node["name"], "the name")
    elif node.get("name", "") != "":
        raise RecordError(f"a {kind} has no name, but the node names {node['name']!r}")
    if kind == "source":
        if inputs:
            raise RecordError("a source has no inputs")
        return head + _params(node.get("params", {}))
    if kind in ("op", "reduction"):
        return head + _params(node.get("params", {})) + _ids(inputs)
    if kind == "external":
        if "descriptor" not in node:
            raise RecordError('an external needs a "descriptor"')
        d = node["descriptor"]
        if not isinstance(d, Mapping):
            raise RecordError("the descriptor must be a dict")
        parts = [head]
        for field in DESCRIPTOR_FIELDS:
            if field not in d:
                raise RecordError(f'the descriptor has no "{field}"')
            parts.append(_text(d[field], f"the descriptor's {field}"))
        ref = d.get("preprocessing_ref")
        parts.append(b"\x00" if ref is None else b"\x01" + _text(ref, "the descriptor's preprocessing_ref"))
        return b"".join(parts) + _params(node.get("params", {})) + _ids(inputs)
    if kind == "stage":
        if node.get("params"):
            raise RecordError("a stage has no params")
        if "members" not in node:
            raise RecordError('a stage needs "members"')
        return head + _ids(inputs) + _members(node["members"], len(inputs))
    return head + _params(node.get("params", {})) + _ids(inputs)


def encode_blob(records: Sequence[bytes], outputs: Sequence[int]) -> bytes:
    return b"".join([MAGIC, _u32(len(records)), *records, _ids(outputs)])


# ------------------------------------------------------------------ reading


class _Reader:
    __slots__ = ("data", "pos")

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def u8(self) -> int:
        v = self.data[self.pos]
        self.pos += 1
        return v

    def u32(self) -> int:
        v: int = _U32.unpack_from(self.data, self.pos)[0]
        self.pos += 4
        return v

    def text(self) -> str:
        n = self.u32()
        v = self.data[self.pos : self.pos + n].decode("utf-8")
        self.pos += n
        return v

    def ids(self) -> list[int]:
        n = self.u32()
        v = list(struct.unpack_from(f"<{n}Q", self.data, self.pos))
        self.pos += 8 * n
        return v

    def params(self) -> dict[str, ParamValue]:
        out: dict[str, ParamValue] = {}
        for _ in range(self.u32()):
            key = self.text()
            tag = self.u8()
            if tag == 0:
                out[key] = struct.unpack_from("<q", self.data, self.pos)[0]
                self.pos += 8
            elif tag == 1:
                out[key] = struct.unpack_from("<d", self.data, self.pos)[0]
                self.pos += 8
            elif tag == 2:
                out[key] = self.u8() != 0
            else:
                out[key] = self.text()
        return out


def parse_member_key(key: str) -> tuple[str, str, dict[str, ParamValue]]:
    """(kind, name, params) of a member key; ValueError when it does not read."""
    parts = key.split("|", 2)
    if parts[0] not in ("op", "red") or len(parts) < 2:
        raise ValueError(key)
    params: dict[str, ParamValue] = {}
    if len(parts) == 3 and parts[2]:
        items = []
        for piece in parts[2].split(";"):
            k, eq, v = piece.partition("=")
            if not eq or not v:
                raise ValueError(key)
            items.append((unescape_key_text(k), v))
        items.sort(key=lambda item: item[0].encode("utf-8"))
        for k, v in items:
            rest = v[1:]
            if v[0] == "b" and rest in ("true", "false"):
                params[k] = rest == "true"
            elif v[0] == "f" and rest.lstrip("+") and all(c in "0123456789abcdefABCDEF" for c in rest.lstrip("+")):
                params[k] = struct.unpack("<d", _u64(int(rest, 16) % 2**64))[0]
            elif v[0] == "i":
                params[k] = int(rest)
            elif v[0] == "s":
                params[k] = unescape_key_text(rest)
            else:
                raise ValueError(key)
    return parts[0], unescape_key_text(parts[1]), params


def decode_record(record: bytes, node_id: int, output: bool) -> NodeView:
    """The node view of one record of a checked blob."""
    r = _Reader(record)
    kind = KINDS[r.u8()]
    view: dict[str, Any] = {"id": node_id, "output": output, "inputs": [], "kind": kind, "name": "", "params": {}}
    if kind in ("source", "op", "reduction"):
        view["name"] = r.text()
        view["params"] = r.params()
        if kind != "source":
            view["inputs"] = r.ids()
    elif kind == "external":
        d: dict[str, str | None] = {field: r.text() for field in DESCRIPTOR_FIELDS}
        d["preprocessing_ref"] = r.text() if r.u8() else None
        view["params"] = r.params()
        view["inputs"] = r.ids()
        view["descriptor"] = d
    elif kind == "stage":
        view["inputs"] = r.ids()
        members: list[StageMemberView] = []
        for _ in range(r.u32()):
            member_kind, name, params = parse_member_key(r.text())
            refs: list[tuple[str, int]] = []
            for _ in range(r.u32()):
                where = "member" if r.u8() else "input"
                refs.append((where, r.u32()))
            members.append(cast("StageMemberView", {"kind": member_kind, "name": name, "params": params, "inputs": refs}))
        view["n_members"] = len(members)
        view["members"] = members
    else:
        view["params"] = r.params()
        view["inputs"] = r.ids()
    return cast("NodeView", view)
