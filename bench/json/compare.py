#!/usr/bin/env python3
"""Times Json.Parse and Json.Stringify on a ~20 MB document of 200,000
records (strings, ints, floats, nested arrays) against Python's
json.loads and json.dumps.

    python3 bench/json/compare.py build/release/kestro [RUNS]

Each side runs three programs over the same document on its standard input
(read only; read and parse; read, parse and write); the parse time is the
second less the first, the write time the third less the second. Times are
the best of RUNS runs (default 5).
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def document():
    # 20 nodes a record (the reader allows 4,194,304 in one document).
    r = random.Random(20)
    records = []
    for i in range(200000):
        records.append({
            "id": i,
            "name": ("caf\u00e9 \"%06d\"\n" if i % 10 == 0 else "user-%06d@example.com") % i,
            "score": r.uniform(0, 1000),
            "tags": ["tag-%d" % (i % 7), "group-%d" % (i % 13)],
            "pos": [r.randrange(-100000, 100000), round(r.uniform(-1, 1), 4)],
        })
    return json.dumps(records, separators=(",", ":"), ensure_ascii=False)


def best(command, stdin_path, runs):
    times = []
    for _ in range(runs):
        with open(stdin_path, "rb") as stdin:
            start = time.perf_counter()
            result = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE)
            times.append(time.perf_counter() - start)
        if result.returncode != 0:
            sys.exit("%s failed with %d" % (" ".join(command), result.returncode))
    return min(times), result.stdout.decode().split()


def main():
    kestro = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        f.write(document() + "\n")
        path = f.name
    try:
        size = os.path.getsize(path)
        k, p = {}, {}
        for mode in ("read", "parse", "write"):
            k[mode], k_out = best([kestro, os.path.join(HERE, mode + ".ks")], path, runs)
            p[mode], p_out = best([sys.executable, os.path.join(HERE, "twin.py"), mode], path, runs)
            if k_out[1:] != p_out[1:] and mode == "parse":
                sys.exit("outputs differ: %s / %s" % (k_out, p_out))
        print("document: %.1f MB, 200000 records" % (size / 1e6))
        print("%-10s %10s %10s %8s" % ("", "kestro", "python3", "ratio"))
        for name, a, b in (("parse", "parse", "read"), ("stringify", "write", "parse")):
            kt = k[a] - k[b]
            pt = p[a] - p[b]
            print("%-10s %9.3fs %9.3fs %8.2f" % (name, kt, pt, kt / pt if pt > 0 else float("nan")))
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
