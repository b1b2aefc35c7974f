#!/usr/bin/env python3
"""Reference tables for the Convert module tests, computed by Python's own
strict UTF-8 decoder and float formatting and parsing.

  convert_oracle.py chars    one line per byte sequence: its hex bytes and
                             the code point Python decodes, or -1
  convert_oracle.py floats   one line per double: its 16 hex digits of bits,
                             '%.17g' of it, and the bits float() reads back
                             from that text
  convert_oracle.py --out D  both tables into D/chars.txt and D/floats.txt

Sequences never hold a zero byte (the parser reads text up to its first NUL).
The samples are seeded, so every run gives the same tables.
"""
import os
import random
import struct
import sys


def decode(seq):
    try:
        text = seq.decode("utf-8", "strict")
    except UnicodeDecodeError:
        return -1
    return ord(text) if len(text) == 1 else -1


def chars(out):
    rng = random.Random(20261219)
    seqs = [bytes([a]) for a in range(1, 256)]
    seqs += [bytes([a, b]) for a in range(1, 256) for b in range(1, 256)]
    for n, leads in ((3, range(0xE0, 0xF0)), (4, range(0xF0, 0xF8))):
        for _ in range(40000):
            lead = rng.choice(list(leads)) if rng.random() < 0.9 else rng.randrange(1, 256)
            tail = [rng.randrange(0x80, 0xC0) if rng.random() < 0.95 else rng.randrange(1, 256)
                    for _ in range(n - 1)]
            seqs.append(bytes([lead] + tail))
    for s in seqs:
        out.write("%s %d\n" % (s.hex(), decode(s)))


def floats(out):
    rng = random.Random(1219)
    values = [0.0, -0.0, 1.0, 0.1, -2.5, 1e300, 5e-324, 2.2250738585072014e-308,
              float("inf"), float("-inf"), float("nan"), 9007199254740993.0, 123456789012345678.0]
    for _ in range(20000):
        bits = rng.getrandbits(64)
        values.append(struct.unpack("<d", struct.pack("<Q", bits))[0])
    for _ in range(5000):
        values.append(rng.uniform(-1e6, 1e6))
    for d in values:
        text = "%.17g" % d
        back = struct.unpack("<Q", struct.pack("<d", float(text)))[0]
        out.write("%016x %s %016x\n" % (struct.unpack("<Q", struct.pack("<d", d))[0], text, back))


TABLES = {"chars": chars, "floats": floats}

if __name__ == "__main__":
    if sys.argv[1] == "--out":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, table in TABLES.items():
            path = os.path.join(sys.argv[2], name + ".txt")
            with open(path + ".tmp", "w") as f:
                table(f)
            os.replace(path + ".tmp", path)
    else:
        TABLES[sys.argv[1]](sys.stdout)
