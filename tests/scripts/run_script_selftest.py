#!/usr/bin/env python3
"""Checks the script runner's reading of expectations and its verdicts,
using a stand-in host so that it runs before any program can."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_script  # noqa: E402

SCRIPT = """
// expect: hello
print("hello")
// expect: 3
// expect-stderr: careful
// expect-exit: 4
"""

CASES = [
    # (stdout, stderr, code, should pass)
    ("hello\n3\n", "Warning: careful now\n", 4, True),
    ("hello\n3\nextra\n", "careful", 4, True),   # later output is not checked
    ("hello\n", "careful", 4, False),            # output ended early
    ("hello\n4\n", "careful", 4, False),         # wrong line
    ("hello\n3\n", "", 4, False),                # stderr text missing
    ("hello\n3\n", "careful", 0, False),         # wrong status
    ("hello  \n3\r\n", "careful", 4, True),      # trailing blanks ignored
]


def main():
    expect = run_script.parse_expectations(SCRIPT)
    assert expect == (["hello", "3"], ["careful"], 4), expect
    assert run_script.parse_expectations("x")[2] == 0
    bad = 0
    for out, err, code, ok in CASES:
        problems = run_script.check_run(expect, {"stdout": out, "stderr": err, "code": code})
        if (not problems) != ok:
            bad += 1
            print("case %r: problems %r" % ((out, err, code), problems))
    assert run_script.variants("x86_64") == [["--optimize"], ["--no-optimize"]]
    assert len(run_script.variants("aarch64")) == 4
    print("%d passed, %d failed" % (len(CASES) - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
