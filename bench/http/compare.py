#!/usr/bin/env python3
"""HttpGet of 50 MB, plain and over TLS, beside Python's urllib.request.

Usage: compare.py HTTP_GET_BENCH. Makes a CA and a server certificate with
the openssl command, starts the HTTP tests' peer on loopback ports, and
prints the best of three fetches of each kind with the ratio.
"""
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PEER = os.path.join(ROOT, "tests", "unit", "lib", "system", "http_peer.py")
SIZE = 50 * 1000 * 1000
REPEAT = 3


def make_certificates(folder):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    with open(os.path.join(folder, "san.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run = lambda *a: subprocess.run(["openssl", *a], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Kestro Bench CA")
    run("req", *ec[:-2], "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.cnf")


def python_fetch(url, context):
    best = None
    for _ in range(REPEAT):
        start = time.perf_counter()
        with urllib.request.urlopen(url, context=context) as r:
            body = r.read()
        elapsed = time.perf_counter() - start
        assert len(body) == SIZE, len(body)
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    driver = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="kestro-http-bench-")
    peer = None
    try:
        make_certificates(folder)
        peer = subprocess.Popen([sys.executable, PEER, "--log", os.path.join(folder, "log"), "--tls",
                                 os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")],
                                stdout=subprocess.PIPE, text=True)
        _, plain, tls = peer.stdout.readline().split()
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(folder, "ca.pem"))
        context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
        for name, url in (("plain", "http://127.0.0.1:%s/bytes/%d" % (plain, SIZE)),
                          ("tls", "https://localhost:%s/bytes/%d" % (tls, SIZE))):
            out = subprocess.run([driver, url, str(REPEAT)], env=env, capture_output=True, text=True)
            if out.returncode != 0:
                print("http_get %-6s failed: %s" % (name, out.stderr.strip()))
                continue
            seconds, length = out.stdout.split()
            assert int(length) == SIZE, length
            seconds = float(seconds)
            py = python_fetch(url, context if name == "tls" else None)
            print("http_get %-6s 50 MB %8.3f s %7.0f MB/s   python3 urllib %8.3f s   ratio %.2f"
                  % (name, seconds, SIZE / 1e6 / seconds, py, seconds / py))
    finally:
        if peer:
            peer.terminate()
            peer.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
