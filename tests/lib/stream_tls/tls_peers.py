#!/usr/bin/env python3
"""Runs the TLS stream programs of this folder against real peers on
loopback, checking their inline expectations as tests/scripts/run_script.py
does (every program with the optimisation option on and off).

Before the programs run it makes, with the `openssl` command, in a fresh
temporary folder: a test CA, a server certificate for localhost and
127.0.0.1, one for another name (other.test), a client certificate, and
PKCS#12 bundles of the server identity (modern, -legacy, and -nokeys). It
then starts the peers:

  TLS_PORT_VERIFIED  openssl s_server -www: localhost/127.0.0.1, and the
                     other.test certificate for SNI other.test (-cert2)
  TLS_PORT_OTHER     openssl s_server -www with the other.test certificate
  TLS_PORT_TLS11     openssl s_server -www speaking only TLS 1.1
  TLS_PORT_ECHO      a threaded Python ssl server echoing every byte
  TLS_PORT_SLOW      the same, starting each handshake after one second
  TLS_PORT_SILENT    a TCP listener that never answers
  TLS_PORT_CLOSED    a port nobody listens on

The programs learn the ports, the folder (TLS_DIR) and the SHA-256 of the
certificates' DER bytes (TLS_SHA_SERVER, TLS_SHA_OTHER, TLS_SHA_CLIENT)
from their environment. The CA is trusted through SSL_CERT_FILE, except for
a program that says `// tls-trust: none`, which runs trusting only an
unrelated CA. Under an emulator nothing runs: qemu-user starts no child
processes or threads.
"""
import argparse
import glob
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import run_script  # noqa: E402


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(d):
    def path(name):
        return os.path.join(d, name)

    def new_key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path(name))

    for ca in ("ca", "unrelated-ca"):
        new_key(ca + ".key")
        openssl("req", "-x509", "-new", "-key", path(ca + ".key"), "-out", path(ca + ".pem"), "-days", "2",
                "-subj", "/CN=Kestro Test " + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    leaves = {"server": ("localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth"),
              "other": ("other.test", "DNS:other.test", "serverAuth"),
              "client": ("kestro client", "DNS:client.test", "clientAuth")}
    for name, (cn, san, usage) in leaves.items():
        new_key(name + ".key")
        openssl("req", "-new", "-key", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + cn)
        with open(path(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=%s\n" % (san, usage))
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path(name + ".ext"))
    identity = ["pkcs12", "-export", "-in", path("server.pem"), "-inkey", path("server.key"),
                "-certfile", path("ca.pem"), "-passout", "pass:secret"]
    openssl(*identity, "-out", path("server.p12"))
    openssl(*identity, "-legacy", "-out", path("legacy.p12"))
    openssl("pkcs12", "-export", "-nokeys", "-in", path("server.pem"), "-passout", "pass:secret",
            "-out", path("nokeys.p12"))


def der_sha256(pem_path):
    with open(pem_path) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_s_server(d, extra):
    """An openssl s_server on a free port, once it listens."""
    for _ in range(5):
        port = free_port()
        p = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-www"] + extra,
                             cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = []
        while len(lines) < 8 and not (lines and "ACCEPT" in lines[-1]):
            line = p.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            lines.append(line)
        if lines and "ACCEPT" in lines[-1]:
            # Its later output is drained so that it never blocks on it.
            threading.Thread(target=lambda: p.stdout.read(), daemon=True).start()
            return p, port
        p.kill()
        p.wait()
    raise RuntimeError("openssl s_server did not start")


class EchoServer:
    """A threaded TLS server echoing what each connection sends; `delay`
    seconds pass between the TCP accept and the handshake."""

    def __init__(self, d, delay=0.0):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        self.delay = delay
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        try:
            if self.delay:
                time.sleep(self.delay)
            raw.settimeout(60)
            with self.context.wrap_socket(raw, server_side=True) as conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("programs", nargs="*")
    args = ap.parse_args()
    if args.emulator or os.environ.get("KESTRO_UNDER_EMULATOR"):
        print("SKIP the TLS stream programs under the emulator: no child processes or threads there")
        return 0
    programs = args.programs or sorted(glob.glob(os.path.join(HERE, "*.ks")))
    d = tempfile.mkdtemp(prefix="kestro-tls-")
    servers = []
    try:
        make_certificates(d)
        verified = start_s_server(d, ["-cert", "server.pem", "-key", "server.key", "-cert_chain", "ca.pem",
                                      "-servername", "other.test", "-cert2", "other.pem", "-key2", "other.key"])
        other = start_s_server(d, ["-cert", "other.pem", "-key", "other.key"])
        tls11 = start_s_server(d, ["-cert", "server.pem", "-key", "server.key", "-tls1_1",
                                   "-cipher", "DEFAULT@SECLEVEL=0"])
        servers = [verified[0], other[0], tls11[0]]
        echo = EchoServer(d)
        slow = EchoServer(d, delay=1.0)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        env = {
            "TLS_DIR": d,
            "TLS_PORT_VERIFIED": str(verified[1]),
            "TLS_PORT_OTHER": str(other[1]),
            "TLS_PORT_TLS11": str(tls11[1]),
            "TLS_PORT_ECHO": str(echo.port),
            "TLS_PORT_SLOW": str(slow.port),
            "TLS_PORT_SILENT": str(silent.getsockname()[1]),
            "TLS_PORT_CLOSED": str(free_port()),
            "TLS_SHA_SERVER": der_sha256(os.path.join(d, "server.pem")),
            "TLS_SHA_OTHER": der_sha256(os.path.join(d, "other.pem")),
            "TLS_SHA_CLIENT": der_sha256(os.path.join(d, "client.pem")),
        }
        os.environ.update(env)
        os.environ.pop("SSL_CERT_DIR", None)
        failed = False
        for program in programs:
            with open(program, encoding="utf-8") as f:
                text = f.read()
            trusted = "unrelated-ca.pem" if "// tls-trust: none" in text else "ca.pem"
            os.environ["SSL_CERT_FILE"] = os.path.join(d, trusted)
            expect = run_script.parse_expectations(text)
            for flags in run_script.variants(""):
                result = run_script.run_host([args.host] + flags + [program], args.timeout)
                problems = run_script.check_run(expect, result)
                if problems:
                    failed = True
                    print("FAIL %s %s" % (program, " ".join(flags)))
                    for p in problems:
                        print("  " + p)
                    print("  --- stdout ---\n" + result["stdout"] + "  --- stderr ---\n" + result["stderr"])
        return 1 if failed else 0
    finally:
        for p in servers:
            p.kill()
            p.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
