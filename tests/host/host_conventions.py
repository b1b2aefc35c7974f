#!/usr/bin/env python3
"""Runs the kestro host as a user would and checks its conventions: Main's
result as the exit status, failed writes of standard output, sources that
are directories, pipes or not UTF-8, colours, --version and the limit
flags. Programs and files live in a temporary folder; every check prints
one line, and the run fails when any check did.
"""
import argparse
import os
import pty
import re
import shlex
import subprocess
import sys
import tempfile

FAILURES = []


def check(name, ok, detail=""):
    print("%s %s" % ("ok  " if ok else "FAIL", name))
    if not ok:
        FAILURES.append(name)
        if detail:
            print("     " + detail.replace("\n", "\n     "))


class Host:
    def __init__(self, host, emulator):
        self.command = (shlex.split(emulator) if emulator else []) + [host]

    def run(self, args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=None, input_bytes=None, timeout=120):
        """The exit status, standard output and standard error (texts; empty
        for streams not captured)."""
        full_env = dict(os.environ)
        full_env.pop("NO_COLOR", None)
        if env:
            full_env.update(env)
        if input_bytes is not None:
            stdin = None
        p = subprocess.run(self.command + args, stdin=stdin, stdout=stdout, stderr=stderr,
                           env=full_env, input=input_bytes, timeout=timeout)
        out = p.stdout.decode("utf-8", "replace") if p.stdout is not None else ""
        err = p.stderr.decode("utf-8", "replace") if p.stderr is not None else ""
        return p.returncode, out, err


def write(folder, name, text, mode="w"):
    path = os.path.join(folder, name)
    with open(path, mode) as f:
        f.write(text)
    return path


def check_main_results(host, folder):
    # Main's result in 0..255 is the status; any other int gives 1 and a
    # warning naming it, never one of the host's own failure messages.
    cases = [(0, 0), (3, 3), (255, 255), (256, 1), (-1, 1), (-2, 1), (-3, 1), (4294967295, 1),
             (-9223372036854775807, 1)]
    for value, status in cases:
        path = write(folder, "result.ks", "fn Main() { Console.WriteLine(\"ran\"); return %d; }\n" % value)
        code, out, err = host.run(["--no-color", path])
        warned = "Main returned %d, which is not an exit status (0 to 255); the exit status is 1" % value in err
        ok = (code == status and out == "ran\n" and warned == (status != value)
              and "has no function Main" not in err and "could not be linked" not in err)
        check("Main returning %d exits with %d" % (value, status), ok, "status %d\n%s" % (code, err))


def check_output_errors(host, folder):
    ok_program = write(folder, "ok.ks", "fn Main() { Console.WriteLine(\"x\"); return 0; }\n")
    three = write(folder, "three.ks", "fn Main() { Console.WriteLine(\"x\"); return 3; }\n")
    with open("/dev/full", "w") as full:
        code, _, err = host.run(["--no-color", ok_program], stdout=full)
    check("a full disk fails a run that ended well", code != 0 and "kestro: error writing standard output" in err,
          "status %d\n%s" % (code, err))
    with open("/dev/full", "w") as full:
        code, _, err = host.run(["--no-color", three], stdout=full)
    check("a full disk keeps the program's own failure status", code == 3 and "error writing" in err,
          "status %d\n%s" % (code, err))

    # A reader that has gone: the first write that fails ends the program,
    # long before its loop would.
    endless = write(folder, "endless.ks",
                    "fn Main() { for (let i = 0; i < 100000000; i++) Console.WriteLine(i); return 0; }\n")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        code, _, err = host.run(["--no-color", endless], stdout=write_end, timeout=60)
    except subprocess.TimeoutExpired:
        code, err = None, "timed out: the program wrote on into a closed pipe"
    finally:
        os.close(write_end)
    check("a closed pipe ends the program with a failure", code not in (None, 0) and "Broken pipe" in err,
          "status %s\n%s" % (code, err))


def check_sources(host, folder):
    code, _, err = host.run(["--no-color", folder])
    check("a directory is refused as one", code == 1 and "is a directory, not a source file" in err and
          "too large" not in err, err)

    program = b"fn Main() { Console.WriteLine(\"from a pipe\"); return 4; }\n"
    code, out, err = host.run(["--no-color", "/dev/stdin"], input_bytes=program)
    check("a source read from a pipe runs", code == 4 and out == "from a pipe\n", "status %d\n%s" % (code, err))

    big = b"// " + b"x" * (10 * 1024 * 1024) + b"\nfn Main() { return 0; }\n"
    code, _, err = host.run(["--no-color", "/dev/stdin"], input_bytes=big)
    check("a piped source over the size cap is refused", code == 1 and "Source file too large" in err, err)

    missing = os.path.join(folder, "missing.ks")
    code, _, err = host.run(["--no-color", missing])
    check("a file that cannot be opened gives the reason",
          code == 1 and ("kestro: cannot open %s: No such file or directory" % missing) in err, err)

    bad = write(folder, "bad.ks", b"fn Main() { return 0; }\n// caf\xc3\n", "wb")
    code, _, err = host.run(["--no-color", bad])
    check("invalid UTF-8 names the file and the byte offset",
          code == 1 and ("%s is not valid UTF-8 text (byte offset 30)" % bad) in err, err)


def run_on_terminal(host, args, env=None):
    """Standard error on a pseudo-terminal; what arrived there."""
    leader, follower = pty.openpty()
    try:
        host.run(args, stderr=follower, env=env)
    finally:
        os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    os.close(leader)
    return b"".join(chunks).decode("utf-8", "replace")


def check_colour(host, folder):
    # Main's out-of-range result gives a warning line, coloured or not.
    warns = write(folder, "warns.ks", "fn Main() { return 300; }\n")
    esc = "\x1b["
    _, _, err = host.run([warns])
    check("no colours when standard error is not a terminal", "Warning" in err and esc not in err, repr(err))
    _, _, err = host.run(["--color", warns])
    check("--color forces colours", esc in err, repr(err))
    err = run_on_terminal(host, [warns])
    check("colours on a terminal", "Warning" in err and esc in err, repr(err))
    err = run_on_terminal(host, [warns], env={"NO_COLOR": "1"})
    check("NO_COLOR turns them off on a terminal", "Warning" in err and esc not in err, repr(err))
    err = run_on_terminal(host, ["--no-color", warns])
    check("--no-color turns them off on a terminal", "Warning" in err and esc not in err, repr(err))


def check_version_and_limits(host, folder):
    code, out, _ = host.run(["--version"])
    check("--version prints the version", code == 0 and re.fullmatch(r"kestro \d+\.\d+\.\d+\n", out) is not None,
          repr(out))

    code, usage, _ = host.run(["--help"])
    flags = ["--stack-slots", "--max-frames", "--max-fibers", "--max-slabs", "--fifo-slots", "--io-threads"]
    check("--help lists every limit", code == 0 and all(f + " N" in usage for f in flags), usage)

    recurse = write(folder, "recurse.ks",
                    "fn Down(n) { if (n == 0) return 0; return 1 + Down(n - 1); }\n"
                    "fn Main() { Console.WriteLine(Down(40)); return 0; }\n")
    code, out, _ = host.run(["--no-color", recurse])
    check("40 nested calls fit the default frames", code == 0 and out == "40\n", out)
    code, out, _ = host.run(["--no-color", "--max-frames", "16", recurse])
    check("--max-frames 16 is applied", code == 12 and "Stack" in out, "status %d\n%s" % (code, out))
    code, out, _ = host.run(["--no-color", "--max-frames", "128", "--stack-slots", "65535", "--max-fibers", "2",
                             "--max-slabs", "1", "--fifo-slots", "8", recurse])
    check("limits at the edges of their ranges are taken", code == 0 and out == "40\n", out)

    refused = [
        (["--max-frames", "7"], "VM limit out of range"),
        (["--max-frames", "1025"], "VM limit out of range"),
        (["--max-fibers", "3"], "VM limit out of range"),
        (["--fifo-slots", "12"], "VM limit out of range"),
        (["--stack-slots", "63"], "VM limit out of range"),
        (["--io-threads", "17"], "VM limit out of range"),
        (["--max-slabs", "65536"], "--max-slabs needs a number from 0 to 65535"),
        (["--max-frames", "-1"], "--max-frames needs a number from 0 to 65535"),
        (["--stack-slots", "4294967296"], "--stack-slots needs a number from 0 to 4294967295"),
        (["--max-fibers", "x"], "--max-fibers needs a number"),
        (["--max-frames"], "--max-frames needs a number"),
    ]
    for args, message in refused:
        code, _, err = host.run(["--no-color"] + args + ([recurse] if len(args) > 1 else []))
        check("%s is refused" % " ".join(args), code == 2 and message in err, "status %d\n%s" % (code, err))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()
    host = Host(args.host, args.emulator)
    with tempfile.TemporaryDirectory() as folder:
        check_main_results(host, folder)
        check_output_errors(host, folder)
        check_sources(host, folder)
        check_colour(host, folder)
        check_version_and_limits(host, folder)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
