"""Stand-in language server for bench_lspclient: answers initialize, then
streams the bytes of the file named first, cut into pieces whose sizes cycle
through the numbers that follow."""
import json
import os
import sys


def read_message(buf):
    while True:
        sep = buf.find(b"\r\n\r\n")
        if sep >= 0:
            length = int(buf[:sep].split(b":")[1])
            if len(buf) >= sep + 4 + length:
                return json.loads(buf[sep + 4:sep + 4 + length]), buf[sep + 4 + length:]
        chunk = os.read(0, 65536)
        if not chunk:
            return None, buf
        buf += chunk


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    pieces = [int(x) for x in sys.argv[2:]] or [1 << 20]
    out = sys.stdout.buffer
    buf = b""
    while True:
        message, buf = read_message(buf)
        if message is None:
            return
        if message.get("method") == "initialize":
            body = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {}}}).encode()
            out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            out.flush()
        elif message.get("method") == "initialized":
            view = memoryview(data)
            at = 0
            turn = 0
            while at < len(data):
                size = pieces[turn % len(pieces)]
                out.write(view[at:at + size])
                out.flush()
                at += size
                turn += 1


main()
