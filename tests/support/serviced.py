#!/usr/bin/python3
"""The tests' double of the responder-notification service: HTTPS on loopback,
GraphQL documents in JSON POSTs. Every request is appended to DIR/requests.jsonl
(path, headers, JSON body). Answers follow DIR/script.json, read at each request:
  {"getMutualPagerGroupsList": [reply, ...], "addAlert": [reply, ...]}
a reply being {"status": 200, "body": {...}} or {"raw": "text"}, with "delay": s
before answering or "hang": true for never answering. Each request takes the
first reply of its operation's list; the last one stays for all later requests.
Without a script: addAlert answers {"data": {"addAlert": {"_id": "alert-<n>"}}},
the pager-group list answers an empty list with pollingSeconds 3600.
  serviced.py --port N --cert C --key K --dir DIR --max-seconds S"""
import argparse, json, os, ssl, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--dir", required=True)
ap.add_argument("--max-seconds", type=float, default=300)
a = ap.parse_args()
lock = threading.Lock()
state = {"n": 0, "used": {}, "script": None}


def default_reply(operation, n):
    if operation == "addAlert":
        return {"status": 200, "body": {"data": {"addAlert": {"_id": f"alert-{n}", "textAlert": "Page",
                                                                "pagerGroup": ["pg"], "subscriberId": "sub-1"}}}}
    return {"status": 200, "body": {"data": {"getMutualPagerGroupsList": [],
                                             "getQLSSetting": {"keySetting": "pollingSeconds", "keyValue": "3600"}}}}


def reply_for(operation, n):
    path = os.path.join(a.dir, "script.json")
    text = open(path).read() if os.path.exists(path) else "{}"
    if text != state["script"]:  # a new script starts from its first replies
        state["script"], state["used"] = text, {}
    replies = json.loads(text).get(operation)
    if not replies:
        return default_reply(operation, n)
    used = state["used"].get(operation, 0)
    state["used"][operation] = used + 1
    return replies[min(used, len(replies) - 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        query = parsed.get("query", "") if isinstance(parsed, dict) else ""
        operation = "addAlert" if "addAlert" in query else "getMutualPagerGroupsList"
        with lock:
            state["n"] += 1
            n = state["n"]
            reply = reply_for(operation, n)
            with open(os.path.join(a.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"n": n, "path": self.path, "headers": dict(self.headers), "json": parsed}) + "\n")
        if reply.get("hang"):
            time.sleep(a.max_seconds)
            return
        time.sleep(reply.get("delay", 0))
        data = reply["raw"].encode() if "raw" in reply else json.dumps(reply.get("body", {})).encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", a.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(a.cert, a.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(a.max_seconds, server.shutdown).start()
server.serve_forever()
