#!/usr/bin/env python3
"""Times each benchmark program in a folder with the given kestro host."""
import glob
import os
import subprocess
import sys
import time


def main():
    host, folder = sys.argv[1], sys.argv[2]
    programs = sorted(glob.glob(os.path.join(folder, "*.ks")))
    if not programs:
        print("no benchmark programs in %s" % folder)
        return 0
    status = 0
    for program in programs:
        start = time.perf_counter()
        result = subprocess.run([host, program], stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        mark = "" if result.returncode == 0 else "  (exit %d)" % result.returncode
        # A Python 3 twin beside the program (or in python/) is timed too.
        stem = os.path.basename(program)[:-3] + ".py"
        twins = [os.path.join(folder, stem), os.path.join(folder, "python", stem)]
        twin = next((t for t in twins if os.path.exists(t)), None)
        if twin:
            start = time.perf_counter()
            subprocess.run([sys.executable, twin], stdout=subprocess.DEVNULL)
            py = time.perf_counter() - start
            mark += "   python3 %8.3f s   ratio %.2f" % (py, elapsed / py if py > 0 else 0.0)
        print("%-28s %8.3f s%s" % (os.path.basename(program), elapsed, mark))
        status = status or result.returncode
    return status


if __name__ == "__main__":
    sys.exit(main())
