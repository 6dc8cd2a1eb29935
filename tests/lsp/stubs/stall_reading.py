"""Answers initialize, then stops reading its input until the file named by
LSP_STUB_GO exists; after that it reads on and appends one JSON line per
message to LSP_STUB_SEEN: the method, the document's version and the length
of a whole text it carries."""
import json
import os
import time

import lspstub as s

go = os.environ["LSP_STUB_GO"]
seen = os.environ["LSP_STUB_SEEN"]
reader = s.Reader()
while True:
    message = reader.message()
    if message is None:
        raise SystemExit(0)
    if message.get("method") == "initialize":
        s.respond(message, {"capabilities": {}})
    elif message.get("method") == "initialized":
        break

while not os.path.exists(go):
    time.sleep(0.02)

while True:
    message = reader.message()
    if message is None:
        break
    params = message.get("params", {})
    document = params.get("textDocument", {})
    changes = params.get("contentChanges", [])
    text = changes[0]["text"] if changes else document.get("text")
    with open(seen, "a") as f:
        f.write(json.dumps({"method": message.get("method"), "uri": document.get("uri"),
                            "version": document.get("version"),
                            "length": None if text is None else len(text)}) + "\n")
    if "id" in message:
        s.respond(message, None)
