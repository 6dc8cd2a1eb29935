#!/usr/bin/env python3
"""Stand-in MCP server over HTTP on 127.0.0.1; prints its port, then serves.

The path picks the behaviour:
/mcp          JSON replies, hands out and checks a session id
/sse          event-stream replies: a notification event first, then the answer
              split over two data: lines
/status/N     status N with a JSON-RPC error in an event stream (N >= 400)
/status-result/N  status N with a JSON-RPC result in an event stream
/status-json/N    status N with a plain JSON body
/empty/N      status N, empty body
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SESSION = "sess-42"


def result_for(msg, seen_session):
    method = msg.get("method")
    if method == "initialize":
        return {"protocolVersion": "2024-11-05", "instructions": "HTTP stand-in"}
    if method == "tools/list":
        return {"tools": [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}}]}
    if method == "tools/call" and msg["params"]["name"] == "slow":
        time.sleep(1)
    if method == "tools/call":
        return {"content": [{"type": "text", "text": json.dumps(msg["params"]["arguments"])}],
                "session": seen_session}
    return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", session=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if session:
            self.send_header("Mcp-Session-Id", session)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        msg = json.loads(self.rfile.read(length))
        seen = self.headers.get("Mcp-Session-Id", "")
        mid = msg.get("id")
        path = self.path
        if mid is None:
            self.send(202, b"")
            return
        answer = {"jsonrpc": "2.0", "id": mid, "result": result_for(msg, seen)}
        if path == "/mcp":
            self.send(200, json.dumps(answer).encode(), session=SESSION if msg.get("method") == "initialize" else None)
        elif path == "/sse":
            text = json.dumps(answer, indent=1).split("\n", 1)
            body = ("event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
                    + "\n\n: comment\nevent: message\nid: 7\ndata: " + text[0] + "\r\ndata: " + text[1].replace("\n", " ")
                    + "\r\n\r\n").encode()
            self.send(200, body, "text/event-stream")
        elif path.startswith("/status/"):
            err = {"jsonrpc": "2.0", "id": mid, "error": {"code": 1, "message": "server says no"}}
            self.send(int(path.split("/")[2]), ("data: " + json.dumps(err) + "\n\n").encode(), "text/event-stream")
        elif path.startswith("/status-result/"):
            self.send(int(path.split("/")[2]), ("data: " + json.dumps(answer) + "\n\n").encode(), "text/event-stream")
        elif path.startswith("/status-json/"):
            self.send(int(path.split("/")[2]), json.dumps(answer).encode())
        elif path.startswith("/empty/"):
            self.send(int(path.split("/")[2]), b"")
        else:
            self.send(404, b"")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
