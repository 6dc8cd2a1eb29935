"""Stand-in language server for bench_problemsrefresh: answers initialize and,
when the first document opens, publishes diagnostics for FILES files under
the workspace, PER_FILE each."""
import json
import os
import sys

FILES = int(os.environ.get("FLOOD_FILES", "2000"))
PER_FILE = int(os.environ.get("FLOOD_PER_FILE", "25"))
ROOT = os.environ["FLOOD_ROOT"]


def read_message(buf):
    while True:
        sep = buf.find(b"\r\n\r\n")
        if sep >= 0:
            length = 0
            for line in buf[:sep].split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(buf) >= sep + 4 + length:
                return json.loads(buf[sep + 4:sep + 4 + length]), buf[sep + 4 + length:]
        chunk = os.read(0, 65536)
        if not chunk:
            return None, buf
        buf += chunk


def send(out, message):
    body = json.dumps(message).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)


def main():
    out = sys.stdout.buffer
    buf = b""
    flooded = False
    while True:
        message, buf = read_message(buf)
        if message is None:
            return
        method = message.get("method")
        if method == "initialize":
            send(out, {"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {"textDocumentSync": 1}}})
        elif method == "textDocument/didOpen" and not flooded:
            flooded = True
            for f in range(FILES):
                diagnostics = [{
                    "range": {"start": {"line": d, "character": 4}, "end": {"line": d, "character": 9}},
                    "severity": 1 + d % 3,
                    "source": "flood",
                    "message": "use of undeclared identifier 'value_%d_%d'" % (f, d),
                } for d in range(PER_FILE)]
                uri = "file://%s/src/dir%d/file%d.cpp" % (ROOT, f % 40, f)
                send(out, {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                           "params": {"uri": uri, "diagnostics": diagnostics}})
            out.flush()
        elif method == "shutdown":
            send(out, {"jsonrpc": "2.0", "id": message["id"], "result": None})
        elif method == "exit":
            return
        elif "id" in message and method is not None:
            send(out, {"jsonrpc": "2.0", "id": message["id"], "result": None})
        out.flush()


main()
