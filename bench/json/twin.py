#!/usr/bin/env python3
"""The Python twin of read.ks, parse.ks and write.ks: the same work with
json.loads and json.dumps, chosen by the first argument."""
import json
import sys


def main():
    mode = sys.argv[1]
    text = sys.stdin.readline().rstrip("\n")
    if mode == "read":
        print(len(text))
        return
    doc = json.loads(text)
    if mode == "parse":
        print(len(text), len(doc))
        return
    again = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    print(len(text), len(doc), len(again))


if __name__ == "__main__":
    main()
