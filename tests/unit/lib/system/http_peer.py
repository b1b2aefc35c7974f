#!/usr/bin/env python3
"""The HTTP client tests' peer: raw canned responses by path, on 127.0.0.1.

Listens on a plain port and, for each --tls CERT KEY given, on a TLS port
with that identity. Prints "PID PLAIN [TLS...]" on one line once every
listener is up. Each request head (or TLS handshake failure) is appended
to the --log file as one line before the response is sent, so a
client that has its answer finds its request recorded.

Routes (PORT is the plain port, TLS the first TLS port):
  /hello                  200 with Content-Length 5
  /len/N/M                200, Content-Length N, M body bytes
  /chunked/NAME           200 chunked, the raw body of CHUNKED[NAME]
  /redirect/N             302 to /redirect/N-1; /redirect/0 is /hello
  /to/WHERE               302 with the Location of LOCATIONS[WHERE]
  /noloc                  302 without Location
  /lf-only                a response whose lines end in LF alone
  /garbage                no status line
  /bytes/N                200, N patterned bytes, no Content-Length
  /files/NAME             200, the bytes of ROOT/NAME, or 404
  anything else           404

The log lines are "LISTENER KIND HEX": KIND is request (HEX the request
head) or handshake-error (HEX the reason).
"""
import argparse
import os
import socket
import socketserver
import ssl
import threading
import time

CHUNKED = {
    "ok": b"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
    "ext": b"4;name=value\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n",
    "no-lf": b"4\r\nWiki\r\n5",
    "oversize": b"4000001\r\n" + b"x" * 16,
    "wrap": b"10000000000000004\r\nWiki\r\n0\r\n\r\n",
}

LOCATIONS = {
    "relative": "/hello",
    "plain": "http://127.0.0.1:{port}/hello",
    "https": "https://localhost:{tls}/hello",
    "scheme-relative": "//localhost:{port}/hello",
    "scheme-relative-tls": "//localhost:{tls}/hello",
    "scheme-relative-bad": "//local host/x",
    "page": "next.html",
    "empty": "",
    "long": "/" + "a" * 2100,
}

state = {}


def record(listener, kind, data):
    with state["lock"]:
        with open(state["log"], "a") as f:
            f.write("%s %s %s\n" % (listener, kind, data.hex()))


def head(status, headers=(), length=None):
    lines = ["HTTP/1.1 %s" % status]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def pattern(n):
    block = bytes(range(256)) * 4096
    while n > 0:
        piece = block[: min(n, len(block))]
        yield piece
        n -= len(piece)


def respond(path):
    """The response to a path, as a list of byte strings."""
    parts = path.strip("/").split("/")
    fill = {"port": state["port"], "tls": state["tls"]}
    if path == "/hello":
        return [head("200 OK", length=5), b"hello"]
    if parts[0] == "len" and len(parts) == 3:
        return [head("200 OK", length=int(parts[1])), b"x" * int(parts[2])]
    if parts[0] == "chunked" and len(parts) == 2 and parts[1] in CHUNKED:
        return [head("200 OK", ["Transfer-Encoding: Chunked"]), CHUNKED[parts[1]]]
    if parts[0] == "redirect" and len(parts) == 2:
        n = int(parts[1])
        if n == 0:
            return respond("/hello")
        return [head("302 Found", ["Location: /redirect/%d" % (n - 1)], length=0)]
    if parts[0] == "to" and len(parts) == 2 and parts[1] in LOCATIONS:
        where = LOCATIONS[parts[1]].format(**fill)
        return [head("301 Moved Permanently", ["Location:  \t" + where + " "], length=0)]
    if path == "/noloc":
        return [head("302 Found", length=0)]
    if path == "/lf-only":
        return [b"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi"]
    if path == "/garbage":
        return [b"SPEAK FRIEND\r\n\r\nand enter"]
    if parts[0] == "bytes" and len(parts) == 2:
        return [head("200 OK")] + list(pattern(int(parts[1])))
    if parts[0] == "files" and len(parts) == 2:
        name = os.path.join(state["root"], os.path.basename(parts[1]))
        if os.path.isfile(name):
            with open(name, "rb") as f:
                data = f.read()
            return [head("200 OK", length=len(data)), data]
    return [head("404 Not Found", length=9), b"not found"]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        listener = self.server.listener
        if self.server.context is not None:
            try:
                conn = self.server.context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                record(listener, "handshake-error", str(e).encode())
                return
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                got = conn.recv(4096)
                if not got:
                    break
                data += got
            request = data.split(b"\r\n\r\n")[0].decode("latin-1")
            record(listener, "request", data)
            words = request.split(" ")
            path = words[1] if len(words) > 1 else "/"
            for part in respond(path):
                conn.sendall(part)
            if self.server.context is not None:
                conn = conn.unwrap()
        except (OSError, ValueError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def listen(listener, context):
    server = Server(("127.0.0.1", 0), Handler)
    server.listener = listener
    server.context = context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--root", default=".")
    parser.add_argument("--tls", nargs=2, action="append", default=[], metavar=("CERT", "KEY"))
    args = parser.parse_args()
    state.update(lock=threading.Lock(), log=args.log, root=args.root, port=0, tls=0)
    ports = [listen("plain", None)]
    state["port"] = ports[0]
    for i, (cert, key) in enumerate(args.tls):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        ports.append(listen("tls%d" % i, context))
    if len(ports) > 1:
        state["tls"] = ports[1]
    print(os.getpid(), *ports, flush=True)
    # Runs until the test ends it, or goes when the test is gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
