"""The language's own answers for the pytext differential test.

Reads one JSON array per line from the file named first, ["function",
arguments...], and writes one JSON object per line to the file named second:
{"ok": text} with the answer in the form the test compares, {"err": kind,
"msg": text} when the language raised, or {"refused": why} when the answer
holds something the engine documents it refuses (a JSON value cannot hold it).
"""

import ast
import calendar
import datetime
import email.utils
import json
import re
import sys
import unicodedata

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1


def unassigned(ch):
    # The engine counts code points its tables leave unassigned as printable,
    # so its repr() writes them as they are; noncharacters stay escaped.
    cp = ord(ch)
    if (cp & 0xFFFE) == 0xFFFE or 0xFDD0 <= cp <= 0xFDEF:
        return False
    return unicodedata.category(ch) == "Cn"


ESCAPE = re.compile(r"(?<!\\)((?:\\\\)*)\\(x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8})")


def documented_repr(text):
    def keep_unassigned(m):
        ch = chr(int(m.group(2)[1:], 16))
        return m.group(1) + (ch if unassigned(ch) else "\\" + m.group(2))

    return ESCAPE.sub(keep_unassigned, text)


def as_json(value):
    """The value as the engine holds it, or raises Refused."""
    if value is None or isinstance(value, (bool, float)):
        return value
    if isinstance(value, int):
        if value < INT64_MIN or value > UINT64_MAX:
            raise Refused("integer beyond 64 bits")
        return value
    if isinstance(value, str):
        # The engine joins a surrogate pair written as two escapes.
        value = value.encode("utf-16", "surrogatepass").decode("utf-16", "surrogatepass")
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            raise Refused("lone surrogate")
        return value
    if isinstance(value, (list, tuple)):
        return [as_json(v) for v in value]
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if not isinstance(k, str):
                raise Refused("dict key that is not a text")
            out[as_json(k)] = as_json(v)
        return out
    raise Refused(type(value).__name__)


class Refused(Exception):
    pass


def stored(d):
    return "%04d-%02d-%02d %02d:%02d:%02d.%06d" % (
        d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond)


def from_micros(us):
    return datetime.datetime(1, 1, 1) + datetime.timedelta(microseconds=us)


# Each takes the arguments of its line and answers the text to compare.
def do_str(v):
    return documented_repr(str(v)) if not isinstance(v, str) else v


def do_repr(v):
    return documented_repr(repr(v))


def do_json_dumps(v):
    return json.dumps(v)


def do_truthy(v):
    return "True" if v else "False"


def do_to_int(v):
    n = int(v)
    if n < INT64_MIN or n > INT64_MAX:
        raise Refused("beyond long long")
    return str(n)


def do_literal_eval(text):
    value = ast.literal_eval(text)
    # The engine refuses what a JSON value cannot hold where it reads it,
    # even when a repeated dict key drops it from the answer.
    for node in ast.walk(ast.parse(text.lstrip(" \t"), mode="eval")):
        if isinstance(node, ast.Constant):
            as_json(node.value)
        elif isinstance(node, (ast.Set, ast.Call)):
            raise Refused("set")
        elif isinstance(node, ast.Dict):
            for key in node.keys:
                if key is not None and not isinstance(key, ast.Constant):
                    raise Refused("dict key that is not a text")
    return json.dumps(as_json(value))


def do_strptime(text, fmt):
    d = datetime.datetime.strptime(text, fmt)
    if d.utcoffset() is not None:
        d = d.replace(tzinfo=None) - d.utcoffset()
    return stored(d)


def do_str_datetime(us):
    return str(from_micros(us))


def do_rfc822(us):
    d = from_micros(us)
    return email.utils.formatdate(calendar.timegm(d.utctimetuple()))


def do_strftime(us, fmt):
    return from_micros(us).strftime(fmt)


FUNCTIONS = {name[3:]: f for name, f in globals().items() if name.startswith("do_")}


def answer(line):
    name, *args = json.loads(line)
    try:
        return {"ok": FUNCTIONS[name](*args)}
    except Refused as e:
        return {"refused": str(e)}
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError,
            OverflowError) as e:
        return {"err": type(e).__name__, "msg": documented_repr(str(e))}


def main():
    with open(sys.argv[1], encoding="utf-8") as src, open(sys.argv[2], "w") as out:
        for line in src:
            out.write(json.dumps(answer(line)) + "\n")


if __name__ == "__main__":
    main()
