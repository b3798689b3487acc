#!/usr/bin/env python3
"""Loopback HTTP(S) server for the download tests, started and stopped by the tests themselves.

Serves the files of --root and a few misbehaving routes. Prints "PORT <n>" once it listens on 127.0.0.1,
then exits by itself after --lifetime seconds or --max-requests requests, whichever comes first, so a test
that dies cannot leave it running.

Routes (NAME is a file under --root):
  /files/NAME            the file, with its Content-Length
  /hits/NAME             how many times /files/NAME was served, as text
  /redirect/NAME         302 to /files/NAME
  /loop                  302 to /loop, for ever
  /to-file               302 to a file:// address
  /missing               404
  /truncated/NAME        announces the whole file, sends half of it, closes
  /short-length/NAME     announces 10 bytes, sends the whole file
  /huge-length           announces 10 GB
  /endless               chunked, no length, sends without end
  /stall/NAME            announces the file, sends 100 bytes, then nothing until the client leaves
  /gzip/NAME             the file gzip-compressed, Content-Encoding: gzip
  /chunked/NAME          the file chunked, no length
  /slow/NAME             the file in 1 KB pieces every 50 ms
"""
import argparse
import gzip
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--lifetime", type=float, default=60)
    ap.add_argument("--max-requests", type=int, default=500)
    args = ap.parse_args()
    hits = {}
    lock = threading.Lock()
    served = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def file(self, name):
            path = os.path.join(args.root, os.path.basename(name))
            if not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def head(self, code, length=None, extra=()):
            self.send_response(code)
            if length is not None:
                self.send_header("Content-Length", str(length))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()

        def do_GET(self):
            with lock:
                served[0] += 1
                if served[0] > args.max_requests:
                    os._exit(0)
            parts = self.path.split("?")[0].split("/", 2)
            route = parts[1] if len(parts) > 1 else ""
            name = parts[2] if len(parts) > 2 else ""
            data = self.file(name) if name else None
            try:
                self.route(route, name, data)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def route(self, route, name, data):
            if route == "hits":
                body = str(hits.get(name, 0)).encode()
                self.head(200, len(body))
                self.wfile.write(body)
            elif route == "loop":
                self.head(302, 0, [("Location", "/loop")])
            elif route == "to-file":
                self.head(302, 0, [("Location", "file:///etc/passwd")])
            elif route == "huge-length":
                self.head(200, 10 << 30)
            elif route == "endless":
                self.head(200, None, [("Transfer-Encoding", "chunked")])
                chunk = b"\0" * 65536
                while True:
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            elif data is None:
                self.head(404, 0)
            elif route == "files":
                with lock:
                    hits[name] = hits.get(name, 0) + 1
                self.head(200, len(data))
                self.wfile.write(data)
            elif route == "redirect":
                self.head(302, 0, [("Location", "/files/" + name)])
            elif route == "truncated":
                self.head(200, len(data), [("Connection", "close")])
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif route == "short-length":
                self.head(200, 10, [("Connection", "close")])
                self.wfile.write(data)
                self.close_connection = True
            elif route == "stall":
                self.head(200, len(data))
                self.wfile.write(data[:100])
                self.wfile.flush()
                while True:
                    time.sleep(0.2)
                    self.wfile.write(b"")
            elif route == "gzip":
                packed = gzip.compress(data)
                self.head(200, len(packed), [("Content-Encoding", "gzip")])
                self.wfile.write(packed)
            elif route == "chunked":
                self.head(200, None, [("Transfer-Encoding", "chunked")])
                for i in range(0, len(data), 65536):
                    piece = data[i : i + 65536]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            elif route == "slow":
                self.head(200, len(data))
                for i in range(0, len(data), 1024):
                    self.wfile.write(data[i : i + 1024])
                    self.wfile.flush()
                    time.sleep(0.05)
            else:
                self.head(404, 0)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that leave early are what several routes test

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
