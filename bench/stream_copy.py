#!/usr/bin/env python3
"""Twin of stream_copy.ks: shutil.copyfileobj of a 200 MB file to the
standard output."""
import os
import shutil
import sys
import tempfile

fd, path = tempfile.mkstemp(prefix="copy-")
piece = b"a" * 1048576
with os.fdopen(fd, "wb") as f:
    for _ in range(200):
        f.write(piece)
with open(path, "rb") as f:
    shutil.copyfileobj(f, sys.stdout.buffer)
os.unlink(path)
