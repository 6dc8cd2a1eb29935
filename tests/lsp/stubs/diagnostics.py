import lspstub as s

def handle(message, reader):
    if message.get("method") != "initialized":
        return
    s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {
        "uri": "file:///w/a%20b/x.cpp", "version": 3, "diagnostics": [
            {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 3, "character": 10}},
             "severity": 2, "source": "clang", "message": "expected ';'", "code": "expected_semi"},
            {"range": {"start": {"line": 5, "character": 2}, "end": {"line": 5, "character": 4}},
             "message": "no severity, no source"},
            {"range": "wrong", "severity": 1.5, "source": 7, "message": ["x"]},
            "not an object",
        ]}})
    s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
            "params": {"uri": "file:///w/y.py", "diagnostics": []}})

s.serve(handle)
