#!/usr/bin/env python3
"""Stand-in MCP server on standard streams with odd habits, chosen by argv[1].

lines    one JSON object per line, with junk, CRLF lines, other ids, a notification
         and a server request written before each answer
headers  Content-Length frames with odd header lines and junk in between
logline  a log line shaped like a header ("Listening: stdio") before each JSON line
hang     reads everything, answers nothing
exit     exits as soon as the first request arrives
errors   initialize works; tools/list, resources/list and tools/call answer errors
auth     initialize answers an error that mentions 401
slow     like lines, but initialize is answered after a second
longline answers the first request with 17 MiB and no line feed, then waits
hugeframe answers the first request with a frame announcing 100 MB, then waits
"""
import json
import os
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "lines"
out = sys.stdout.buffer


def send_line(obj, crlf=False):
    out.write(json.dumps(obj).encode() + (b"\r\n" if crlf else b"\n"))
    out.flush()


def send_frame(obj, junk=b""):
    body = json.dumps(obj).encode()
    out.write(junk + b"CONTENT-LENGTH:    " + str(len(body)).encode() + b"  \r\nContent-Type: application/json\r\n\r\n" + body)
    out.flush()


def answer(msg):
    method = msg.get("method")
    mid = msg.get("id")
    if method == "initialize":
        if mode == "auth":
            return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32001, "message": "HTTP 401 Unauthorized"}}
        return {"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                         "instructions": "Use the stand-in wisely."}}
    if mode == "errors":
        if method == "tools/call":
            return {"jsonrpc": "2.0", "id": mid, "error": {"code": 1, "message": "tool blew up"}}
        return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}}
    if method == "tools/list":
        return {"jsonrpc": "2.0", "id": mid, "result": {"tools": [
            {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}},
            {"description": "no name"},
            {"name": "env", "inputSchema": 5}], "nextCursor": "2"}}
    if method == "resources/list":
        return {"jsonrpc": "2.0", "id": mid, "result": {"resources": [
            {"uri": "mem://a", "name": "a", "mimeType": "text/plain"}, {"name": "no uri"}]}}
    if method == "resources/read":
        return {"jsonrpc": "2.0", "id": mid, "result": {"contents": [{"uri": msg["params"]["uri"], "text": "A"}]}}
    if method == "tools/call":
        params = msg.get("params", {})
        args = params.get("arguments", {})
        if params.get("name") == "env":
            text = os.environ.get(args.get("name", ""), "<unset>")
        elif params.get("name") == "big":
            text = "x" * int(args.get("size", 0))
        elif params.get("name") == "bare":
            return {"jsonrpc": "2.0", "id": mid}
        else:
            text = json.dumps(args)
        return {"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}}
    return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}}


for raw in sys.stdin.buffer:
    line = raw.strip()
    if not line:
        continue
    # The client must write one compact JSON object per line.
    msg = json.loads(line)
    if mode == "exit":
        sys.exit(0)
    if mode == "hang" or "id" not in msg:
        continue
    if mode == "longline":
        chunk = b"x" * 65536
        for _ in range(17 * 16):
            out.write(chunk)
        out.flush()
        continue
    if mode == "hugeframe":
        out.write(b"Content-Length: 100000000\r\n\r\n{\"jsonrpc\": \"2.0\", ")
        out.flush()
        continue
    if mode == "slow" and msg.get("method") == "initialize":
        time.sleep(1)
    reply = answer(msg)
    if mode == "headers":
        send_frame({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}, junk=b"noise before\n")
        out.write(b"X-Nothing: here\r\n\r\n")
        send_frame({"jsonrpc": "2.0", "id": msg["id"] + 1000, "result": {}})
        send_frame(reply)
    elif mode == "logline":
        out.write(b"Listening: stdio\n")
        send_line(reply)
    else:
        out.write(b"starting up, not json\n\r\n[1,2]\n")
        send_line({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}}, crlf=True)
        send_line({"jsonrpc": "2.0", "id": "abc", "method": "sampling/createMessage", "params": {}})
        send_line({"jsonrpc": "2.0", "id": msg["id"] + 1000, "result": {"wrong": True}})
        send_line(reply, crlf=True)
