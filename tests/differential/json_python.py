#!/usr/bin/env python3
"""Differential test of the Json reader and writer against Python's json
module: seeded random documents (nesting up to 256 levels, every escape,
non-ASCII text raw and escaped, 64-bit ints, floats, duplicate keys, odd
white space) go one a line through a kestro program that prints
Json.Stringify(Json.Parse(line)); json.loads of each output line must equal
json.loads of its input line.
"""
import argparse
import json
import math
import random
import shlex
import struct
import subprocess
import sys

ESCAPES = ['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]
WHITE = ["", "", "", " ", "\t", "\n", "\r\n", "  "]


def ws(r):
    # No raw LF or CR: each document must stay on one line.
    return r.choice(["", "", " ", "\t", "  "])


def rand_char(r):
    k = r.random()
    if k < 0.6:
        return chr(r.randrange(0x20, 0x7F))
    if k < 0.75:
        return chr(r.randrange(0x80, 0x800))
    if k < 0.9:
        c = r.randrange(0x800, 0x10000)
        return chr(c) if not 0xD800 <= c <= 0xDFFF else "x"
    return chr(r.randrange(0x10000, 0x110000))


def rand_string_text(r):
    """A JSON string literal, escaped in one of several ways."""
    out = ['"']
    for _ in range(r.choice([0, 1, 3, 8, 30])):
        k = r.random()
        if k < 0.1:
            out.append(r.choice(ESCAPES))
        elif k < 0.15:
            out.append("\\u%04x" % r.randrange(0, 0x20))
        else:
            c = rand_char(r)
            if c in '"\\':
                out.append("\\" + c)
                continue
            if r.random() < 0.3:
                # \u escape, as a surrogate pair above the BMP, either case
                cp = ord(c)
                if cp >= 0x10000:
                    v = cp - 0x10000
                    text = "\\u%04x\\u%04x" % (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF))
                else:
                    text = "\\u%04x" % cp
                out.append(text.upper().replace("\\U", "\\u") if r.random() < 0.5 else text)
            else:
                out.append(c)
    out.append('"')
    return "".join(out)


def rand_float_text(r):
    k = r.random()
    if k < 0.3:
        bits = r.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if not math.isfinite(x):
            x = 0.5
        return repr(x)
    if k < 0.5:
        return "%d.%de%+d" % (r.randrange(-999, 1000), r.randrange(0, 1000), r.randrange(-300, 300))
    if k < 0.6:
        return r.choice(["5e-324", "-0.0", "1e308", "2.2250738585072014e-308", "1E2", "0.1"])
    return "%.17g" % (r.uniform(-1e6, 1e6),) if r.random() < 0.5 else "%r" % (r.uniform(-1, 1),)


def rand_int_text(r):
    k = r.random()
    if k < 0.5:
        return str(r.randrange(-1000, 1000))
    if k < 0.8:
        return str(r.randrange(-(1 << 63), 1 << 63))
    return str(r.choice([(1 << 63) - 1, -(1 << 63), 0, -1, 10 ** 17, 10 ** 18 - 1, 10 ** 18]))


def rand_scalar(r):
    k = r.random()
    if k < 0.25:
        return rand_string_text(r)
    if k < 0.5:
        return rand_int_text(r)
    if k < 0.7:
        return rand_float_text(r)
    return r.choice(["true", "false", "null"])


def rand_value(r, depth, budget):
    if depth >= 256 or budget[0] <= 0 or r.random() < 0.35:
        budget[0] -= 1
        return rand_scalar(r)
    budget[0] -= 1
    n = r.choice([0, 1, 2, 3, 5, 8])
    if r.random() < 0.5:
        items = [rand_value(r, depth + 1, budget) for _ in range(n)]
        return "[" + ws(r) + ("," + ws(r)).join(items) + ws(r) + "]"
    keys = [rand_string_text(r) for _ in range(n)]
    if keys and r.random() < 0.3:
        keys.append(r.choice(keys))  # a duplicate key: the last one wins
    members = [k + ws(r) + ":" + ws(r) + rand_value(r, depth + 1, budget) for k in keys]
    return "{" + ws(r) + ("," + ws(r)).join(members) + ws(r) + "}"


def deep_value(r, depth):
    """A chain of containers `depth` levels deep with a scalar at the bottom
    when it still fits."""
    text = rand_scalar(r) if depth < 257 else "[]"
    for i in range(depth if depth < 257 else 256):
        if r.random() < 0.5:
            text = "[" + text + "]"
        else:
            text = "{" + rand_string_text(r) + ":" + text + "}"
    return text


def documents(seed, count):
    r = random.Random(seed)
    for i in range(count):
        if i % 25 == 0:
            yield deep_value(r, r.choice([100, 200, 255, 256]))
        else:
            budget = [r.choice([5, 50, 400, 3000])]
            yield ws(r) + rand_value(r, 0, budget) + ws(r)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--seed", type=int, default=35)
    parser.add_argument("--count", type=int, default=300)
    args = parser.parse_args()

    docs = list(documents(args.seed, args.count))
    command = shlex.split(args.emulator) + [args.host, args.program]
    data = ("\n".join(docs) + "\n").encode("utf-8")
    result = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if result.returncode != 0:
        print("kestro exited with %d: %s" % (result.returncode, result.stderr.decode("utf-8", "replace")))
        return 1
    lines = result.stdout.decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != len(docs):
        print("%d documents in, %d lines out" % (len(docs), len(lines)))
        return 1
    failures = 0
    for i, (doc, out) in enumerate(zip(docs, lines)):
        want = json.loads(doc)
        try:
            got = json.loads(out)
        except ValueError as e:
            got = "<not JSON: %s>" % e
        if got != want:
            failures += 1
            if failures <= 5:
                print("document %d differs\n  in:  %s\n  out: %s" % (i, doc[:300], out[:300]))
    print("%d documents, %d differ" % (len(docs), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
