import lspstub as s

# Requests and notifications a server sends; the client's own requests get null.
def handle(message, reader):
    if message.get("method") != "initialized":
        if "id" in message and "method" in message:
            s.respond(message)
        return
    out = [
        {"jsonrpc": "2.0", "id": 7, "method": "window/showMessage", "params": {"type": 1, "message": "shown with id"}},
        {"jsonrpc": "2.0", "method": "window/showMessage", "params": {"type": 2, "message": "shown"}},
        {"jsonrpc": "2.0", "id": 8, "method": "workspace/configuration", "params": {"items": [{}]}},
        {"jsonrpc": "2.0", "id": "s1", "method": "window/logMessage", "params": {"type": 4, "message": "logged with id"}},
        {"jsonrpc": "2.0", "method": "$/progress", "params": {"token": 1, "value": {}}},
        {"jsonrpc": "2.0", "id": 9, "method": "workspace/applyEdit", "params": {"edit": {"changes": {}}}},
        {"jsonrpc": "2.0", "method": "workspace/applyEdit", "params": {"edit": {"changes": {"x": []}}}},
        {"jsonrpc": "2.0", "id": 10, "method": "WINDOW/LOGMESSAGE", "params": {"message": "wrong case"}},
    ]
    s.write(b"".join(s.frame(m) for m in out) + s.log_message("end"))

s.serve(handle)
