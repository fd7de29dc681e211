"""The reference side of the settings reader's differential test.

Reads a file of JSON lines, each a YAML document, loads each with the YAML
1.1 safe loader and prints one canonical line per document, in the form the
test builds from the engine's reader:

  ~ null, T/F booleans, i<decimal> integers, f<hex of the IEEE bits> (fnan)
  floats, s<hex of UTF-8> texts, t<hex of UTF-8> timestamps, [a,b] lists,
  {k:v,...} mappings with hex keys in sorted order, E for a refused
  document, R for one that refers to itself, X for one that expands past
  the engine's bound.

The loader is adjusted only where the engine documents a difference: keys
keep their text (a null key is the empty text), integers outside 64 bits
and timestamps stay their text.
"""

import json
import struct
import sys

import yaml
from yaml.nodes import ScalarNode

MAX_NODES = int(sys.argv[2])
NULL_TAG = "tag:yaml.org,2002:null"


class Text(str):
    """A value the engine keeps as its text."""


class Stamp(str):
    """A timestamp, kept as its text."""


class Loader(yaml.SafeLoader):
    def construct_mapping(self, node, deep=False):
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
        return Stamp(node.value)


Loader.add_constructor("tag:yaml.org,2002:int", Loader.construct_yaml_int)
Loader.add_constructor("tag:yaml.org,2002:timestamp", Loader.construct_yaml_timestamp)


class Recursive(Exception):
    pass


class TooBig(Exception):
    pass


def canonical(value, open_ids, count):
    count[0] += 1
    if count[0] > MAX_NODES:
        raise TooBig()
    if value is None:
        return "~"
    if isinstance(value, bool):
        return "T" if value else "F"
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
        open_ids.add(id(value))
        if isinstance(value, list):
            out = "[" + ",".join(canonical(v, open_ids, count) for v in value) + "]"
        else:
            items = sorted((k.encode("utf-8").hex(), canonical(v, open_ids, count)) for k, v in value.items())
            out = "{" + ",".join(k + ":" + v for k, v in items) + "}"
        open_ids.discard(id(value))
        return out
    return "x" + type(value).__name__


def main():
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)
    sys.setrecursionlimit(20000)
    out = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            text = json.loads(line)
            try:
                value = yaml.load(text, Loader=Loader)
            except Exception:
                out.append("E")
                continue
            try:
                out.append(canonical(value, set(), [0]))
            except Recursive:
                out.append("R")
            except TooBig:
                out.append("X")
    sys.stdout.write("\n".join(out) + "\n")


main()
