"""Shared pieces of the stand-in language servers the client tests start.

Every byte the client writes is appended to the file named by LSP_STUB_LOG,
as it arrives, so that a test can compare the exact bytes.
"""
import json
import os
import sys

_LOG = os.environ.get("LSP_STUB_LOG")


def body(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def frame(obj, header=b"Content-Length: %d"):
    data = body(obj)
    return header % len(data) + b"\r\n\r\n" + data


def write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def send(obj):
    write(frame(obj))


def respond(message, result=None):
    send({"jsonrpc": "2.0", "id": message["id"], "result": result})


def log_message(text):
    return frame({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": 3, "message": text}})


class Reader:
    def __init__(self):
        self.buf = b""

    def message(self):
        """The next message the client wrote, or None at the end of input."""
        while True:
            sep = self.buf.find(b"\r\n\r\n")
            if sep >= 0:
                length = None
                for line in self.buf[:sep].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line[15:])
                end = sep + 4 + length
                if len(self.buf) >= end:
                    data = self.buf[sep + 4:end]
                    self.buf = self.buf[end:]
                    return json.loads(data)
            chunk = os.read(0, 65536)
            if not chunk:
                return None
            if _LOG:
                with open(_LOG, "ab") as log:
                    log.write(chunk)
            self.buf += chunk


def serve(handle, initialize_result=None):
    """Answers initialize, then passes every other message to handle(message, reader).
    handle returns False to stop serving."""
    reader = Reader()
    while True:
        message = reader.message()
        if message is None:
            return
        if message.get("method") == "initialize":
            respond(message, initialize_result if initialize_result is not None else {"capabilities": {}})
            continue
        if handle(message, reader) is False:
            return


def after_initialized(payload):
    """Serves a client until it says initialized, then writes payload raw and
    keeps reading until the end of input."""
    def handle(message, reader):
        if message.get("method") == "initialized":
            write(payload)
    serve(handle)


def answer_initialize(**fields):
    """Answers the initialize request with the given response members, then
    reads until the end of input."""
    reader = Reader()
    init = reader.message()
    response = {"jsonrpc": "2.0", "id": init["id"]}
    response.update(fields)
    send(response)
    drain(reader)


def drain(reader):
    while reader.message() is not None:
        pass
