"""Stand-in language server for bench_lspclient: answers initialize, then
never reads its input again, as a server stuck in its own work."""
import json
import os
import sys
import time

buf = b""
while True:
    sep = buf.find(b"\r\n\r\n")
    if sep >= 0:
        length = int(buf[:sep].split(b":")[1])
        if len(buf) >= sep + 4 + length:
            message = json.loads(buf[sep + 4:sep + 4 + length])
            buf = buf[sep + 4 + length:]
            if message.get("method") == "initialize":
                body = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {}}}).encode()
                sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
                sys.stdout.buffer.flush()
            elif message.get("method") == "initialized":
                break
            continue
    chunk = os.read(0, 65536)
    if not chunk:
        sys.exit(0)
    buf += chunk
while True:
    time.sleep(3600)
