#!/usr/bin/env python3
"""Reference matcher for the regex differential test: Python's re over
bytes. Each input line is "hPATTERN hTEXT ANCHORED" (hexadecimal after the
'h'); each output line is "none" or the spans "start,end" of the whole
match and every group (-1,-1 for a group that did not take part). A match
that begins at the end of the text counts as none unless ANCHORED is 1."""
import re
import sys


def main():
    out = []
    with open(sys.argv[1]) as cases:
        for line in cases:
            pattern_hex, text_hex, anchored = line.split()
            pattern = bytes.fromhex(pattern_hex[1:])
            text = bytes.fromhex(text_hex[1:])
            m = re.search(pattern, text)
            if m is None or (m.start() == len(text) and anchored != "1"):
                out.append("none")
                continue
            out.append(" ".join("%d,%d" % m.span(i) for i in range(m.re.groups + 1)))
    sys.stdout.write("\n".join(out) + "\n")


main()
