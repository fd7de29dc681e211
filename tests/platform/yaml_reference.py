"""The reference side of the settings reader's differential test.

  yaml_reference.py read FILE MAX_NODES MAX_DEPTH MAX_SIZE
    FILE holds JSON lines, each a YAML document. Loads each with the YAML
    1.1 safe loader in its fast form (the one built on libyaml) and prints
    one canonical line per document, in the form the test builds from the
    engine's reader:

      ~ null, T/F booleans, i<decimal> integers, f<hex of the IEEE bits>
      (fnan) floats, s<hex of UTF-8> texts, t<hex of UTF-8> timestamps,
      [a,b] lists, {k:v,...} mappings with hex keys in sorted order, E for
      a refused document, R for one that refers to itself, X for one that
      expands past the engine's bounds (measured as the engine measures:
      values and keys counted, the bytes of texts and keys plus each
      value's depth, collections nested), x<type> for a value of a type the
      settings do not carry.

  yaml_reference.py write FILE MAX_NODES MAX_DEPTH MAX_SIZE
    FILE holds JSON lines [canonical value, the engine's text of it]. Prints
    one JSON line per value: [the safe writer's text of the value (in its
    fast form, quoting what the engine documents it quotes beyond it), the
    canonical form of the engine's text as the loader reads it].

The loader is adjusted only where the engine documents a difference: keys
keep their text (a null key is the empty text), integers outside 64 bits
and timestamps stay their text.
"""

import json
import re
import struct
import sys

import yaml
from yaml.nodes import MappingNode, ScalarNode

MAX_NODES = int(sys.argv[3])
MAX_DEPTH = int(sys.argv[4])
MAX_SIZE = int(sys.argv[5])
NULL_TAG = "tag:yaml.org,2002:null"
TIMESTAMP_TAG = "tag:yaml.org,2002:timestamp"


class Text(str):
    """A value the engine keeps as its text."""


class Stamp(str):
    """A timestamp, kept as its text."""


class Loader(yaml.CSafeLoader):
    def construct_mapping(self, node, deep=False):
        if not isinstance(node, MappingNode):
            raise yaml.constructor.ConstructorError(None, None, "not a mapping", node.start_mark)
        self.flatten_mapping(node)
        mapping = {}
        for key_node, value_node in node.value:
            if not isinstance(key_node, ScalarNode):
                raise yaml.constructor.ConstructorError(None, None, "collection key", key_node.start_mark)
            key = "" if key_node.tag == NULL_TAG else key_node.value
            mapping[key] = self.construct_object(value_node, deep=deep)
        return mapping

    def construct_yaml_int(self, node):
        value = yaml.SafeLoader.construct_yaml_int(self, node)
        if -(2**63) <= value < 2**64:
            return value
        return Text(node.value)

    def construct_yaml_timestamp(self, node):
        if not self.timestamp_regexp.match(node.value):
            raise yaml.constructor.ConstructorError(None, None, "not a timestamp", node.start_mark)
        return Stamp(node.value)


Loader.add_constructor("tag:yaml.org,2002:int", Loader.construct_yaml_int)
Loader.add_constructor(TIMESTAMP_TAG, Loader.construct_yaml_timestamp)


class Dumper(yaml.CSafeDumper):
    pass


Dumper.add_representer(Stamp, lambda dumper, value: dumper.represent_scalar(TIMESTAMP_TAG, str(value)))

# Texts YAML 1.1's own types take for booleans or floats that the resolver
# keeps as texts: the engine's writer quotes them too.
YAML11_TYPED = re.compile(r"(?:[yYnN]|\.[0-9_]+(?:[eE][-+][0-9]+)?)\Z")


def represent_str(dumper, value):
    style = "'" if YAML11_TYPED.match(value) else None
    return dumper.represent_scalar("tag:yaml.org,2002:str", value, style=style)


Dumper.add_representer(str, represent_str)


class Recursive(Exception):
    pass


class TooBig(Exception):
    pass


def grow(budget, values, size):
    budget[0] += values
    budget[1] += size
    if budget[0] > MAX_NODES or budget[1] > MAX_SIZE:
        raise TooBig()


def canonical(value, open_ids, budget, depth=0):
    grow(budget, 1, depth)
    if value is None:
        return "~"
    if isinstance(value, bool):
        return "T" if value else "F"
    if isinstance(value, str):
        grow(budget, 0, len(value.encode("utf-8")))
    if isinstance(value, Stamp):
        return "t" + value.encode("utf-8").hex()
    if isinstance(value, str):
        return "s" + value.encode("utf-8").hex()
    if isinstance(value, int):
        return "i" + str(value)
    if isinstance(value, float):
        if value != value:
            return "fnan"
        return "f" + struct.pack(">d", value).hex()
    if isinstance(value, (list, dict)):
        if id(value) in open_ids:
            raise Recursive()
        if depth >= MAX_DEPTH:
            raise TooBig()
        open_ids.add(id(value))
        if isinstance(value, list):
            out = "[" + ",".join([canonical(v, open_ids, budget, depth + 1) for v in value]) + "]"
        else:
            items = []
            for k, v in value.items():
                key = k.encode("utf-8")
                grow(budget, 1, len(key))
                items.append((key.hex(), canonical(v, open_ids, budget, depth + 1)))
            out = "{" + ",".join(k + ":" + v for k, v in sorted(items)) + "}"
        open_ids.discard(id(value))
        return out
    return "x" + type(value).__name__


def load_canonical(text):
    try:
        value = yaml.load(text, Loader=Loader)
    except Exception:
        return "E"
    try:
        return canonical(value, set(), [0, 0])
    except Recursive:
        return "R"
    except TooBig:
        return "X"


def value_of(form, i=0):
    """The value of a canonical form, and where it ends."""
    c = form[i]
    if c == "~":
        return None, i + 1
    if c in "TF":
        return c == "T", i + 1
    if c == "[":
        out = []
        i += 1
        while form[i] != "]":
            item, i = value_of(form, i)
            out.append(item)
            if form[i] == ",":
                i += 1
        return out, i + 1
    if c == "{":
        out = {}
        i += 1
        while form[i] != "}":
            end = form.index(":", i)
            key = bytes.fromhex(form[i:end]).decode("utf-8")
            item, i = value_of(form, end + 1)
            out[key] = item
            if form[i] == ",":
                i += 1
        return out, i + 1
    end = i + 1
    while end < len(form) and form[end] not in ",]}":
        end += 1
    body = form[i + 1 : end]
    if c == "i":
        return int(body), end
    if c == "f":
        return (float("nan") if body == "nan" else struct.unpack(">d", bytes.fromhex(body))[0]), end
    if c == "s":
        return bytes.fromhex(body).decode("utf-8"), end
    if c == "t":
        return Stamp(bytes.fromhex(body).decode("utf-8")), end
    raise ValueError("unknown form " + form[i:])


def main():
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)
    sys.setrecursionlimit(20000)
    mode = sys.argv[1]
    out = []
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            if mode == "read":
                out.append(load_canonical(json.loads(line)))
            else:
                form, text = json.loads(line)
                written = yaml.dump(value_of(form)[0], Dumper=Dumper)
                out.append(json.dumps([written, load_canonical(text)]))
    sys.stdout.write("\n".join(out) + "\n")


main()
