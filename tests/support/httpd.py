#!/usr/bin/python3
"""The tests' web server on loopback: serves the files of DIR (HTTP, or HTTPS
with --cert and --key), answers 404 for others, and appends every request line
to DIR/requests.log. Asked for an absolute URL (as a proxy is), it serves the
file named by the URL's path, so it can stand in for a proxy.
  httpd.py --port N --dir DIR [--cert C --key K] --max-seconds S"""
import argparse, os, ssl, threading, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--dir", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--max-seconds", type=float, default=300)
a = ap.parse_args()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with lock, open(os.path.join(a.dir, "requests.log"), "a") as log:
            log.write(self.requestline + "\n")
        name = urllib.parse.urlsplit(self.path).path.lstrip("/")
        path = os.path.join(a.dir, name)
        if not name or "/" in name or name == "requests.log" or not os.path.isfile(path):
            data, status = b"not found", 404
        else:
            data, status = open(path, "rb").read(), 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", a.port), Handler)
if a.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(a.max_seconds, server.shutdown).start()
server.serve_forever()
