#!/usr/bin/env python3
"""Runs one Kestro test program through the kestro host and checks its
inline expectations:

  // expect: TEXT         the next line of standard output, in order
  // expect-exit: N       the exit status (default 0)
  // expect-stderr: TEXT  some line of standard error contains TEXT
  // skip-emulator: WHY   not run under an emulator (qemu-user starts no
                          child processes or threads), for the reason given

Every program runs with the optimisation option on and off (and, on aarch64,
with the JIT on and off); every run must meet the same expectations.
"""
import argparse
import re
import shlex
import subprocess
import sys

EXPECT = re.compile(r"//\s*expect:\s?(.*)$")
EXPECT_EXIT = re.compile(r"//\s*expect-exit:\s*(-?\d+)\s*$")
EXPECT_STDERR = re.compile(r"//\s*expect-stderr:\s?(.*)$")
SKIP_EMULATOR = re.compile(r"//\s*skip-emulator:\s?(.*)$", re.M)


def parse_expectations(text):
    stdout, stderr, exit_code = [], [], 0
    for line in text.splitlines():
        m = EXPECT_EXIT.search(line)
        if m:
            exit_code = int(m.group(1))
            continue
        m = EXPECT_STDERR.search(line)
        if m:
            stderr.append(m.group(1).rstrip())
            continue
        m = EXPECT.search(line)
        if m:
            stdout.append(m.group(1).rstrip())
    return stdout, stderr, exit_code


def check_run(expect, result):
    """Returns a list of failure texts for one run."""
    stdout, stderr, exit_code = expect
    failures = []
    out_lines = [l.rstrip() for l in result["stdout"].splitlines()]
    for i, want in enumerate(stdout):
        if i >= len(out_lines):
            failures.append("line %d: expected %r, output ended" % (i + 1, want))
            break
        if out_lines[i] != want:
            failures.append("line %d: expected %r, got %r" % (i + 1, want, out_lines[i]))
            break
    err_lines = result["stderr"].splitlines()
    for want in stderr:
        if not any(want in l for l in err_lines):
            failures.append("stderr: no line contains %r" % want)
    if result["code"] != exit_code:
        failures.append("exit status %d, expected %d" % (result["code"], exit_code))
    return failures


def variants(arch):
    runs = [["--optimize"], ["--no-optimize"]]
    if arch in ("aarch64", "arm64"):
        runs = [o + j for o in runs for j in (["--jit"], ["--no-jit"])]
    return runs


def run_host(command, timeout):
    try:
        p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        return {"stdout": p.stdout.decode("utf-8", "replace"),
                "stderr": p.stderr.decode("utf-8", "replace"), "code": p.returncode}
    except subprocess.TimeoutExpired:
        return {"stdout": "", "stderr": "timed out", "code": -999}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--arch", default="")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("script")
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        expect = parse_expectations(f.read())
    prefix = shlex.split(args.emulator) if args.emulator else []
    skip = SKIP_EMULATOR.search(open(args.script, encoding="utf-8").read()) if prefix else None
    if skip:
        print("SKIP %s under the emulator: %s" % (args.script, skip.group(1).strip()))
        return 0
    # Threads do not start under qemu-user: background jobs run inline there.
    pool = ["--no-io-pool"] if prefix else []
    failed = False
    for flags in variants(args.arch):
        result = run_host(prefix + [args.host] + pool + flags + [args.script], args.timeout)
        problems = check_run(expect, result)
        if problems:
            failed = True
            print("FAIL %s %s" % (args.script, " ".join(flags)))
            for p in problems:
                print("  " + p)
            print("  --- stdout ---\n" + result["stdout"] + "  --- stderr ---\n" + result["stderr"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
