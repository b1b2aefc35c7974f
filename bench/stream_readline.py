#!/usr/bin/env python3
"""Twin of stream_readline.ks: lines of a 50 MB file of short lines."""
import os
import tempfile

piece = "".join("line %04d\n" % (i % 1000) for i in range(100000))
fd, path = tempfile.mkstemp(prefix="readline-")
with os.fdopen(fd, "w") as f:
    for _ in range(50):
        f.write(piece)
lines = 0
size = 0
with open(path, "rb") as f:
    for line in f:
        lines += 1
        size += len(line)
os.unlink(path)
print(lines, size)
