"""A language server for the manager tests, started through a wrapper named
like a real server (clangd, pyright-langserver, ...).

argv[1] is the mode: "serve" answers, "exit" exits at once, "silent" answers
initialize and then reads every message without answering any.
Every message the client writes is appended as one JSON line to
$LSP_STUB_LOG_DIR/<server>.jsonl; <server> is argv[2].
"""
import json
import os
import sys

import lspstub as s

mode = sys.argv[1]
name = sys.argv[2]
log_dir = os.environ.get("LSP_STUB_LOG_DIR", "")

if log_dir:
    with open(os.path.join(log_dir, name + ".starts"), "a") as f:
        f.write(json.dumps(sys.argv[3:]) + "\n")

if mode == "exit":
    sys.exit(3)


def log(message):
    if log_dir:
        with open(os.path.join(log_dir, name + ".jsonl"), "a") as f:
            f.write(json.dumps(message) + "\n")


def pos(line, character):
    return {"line": line, "character": character}


def rng(l1, c1, l2, c2):
    return {"start": pos(l1, c1), "end": pos(l2, c2)}


# Hover requests at line 97, answered only once the next message arrives.
held = []


def handle(message, reader):
    log(message)
    if mode == "silent":
        return
    method = message.get("method", "")
    # A cancel of an earlier timed-out request is no message the held
    # answers wait for.
    if method == "$/cancelRequest":
        return
    while held:
        s.respond(held.pop(0), {"contents": name + " late"})
    if "id" not in message:
        if method == "textDocument/didOpen" and message["params"]["textDocument"]["uri"].endswith("/flood.py"):
            # Diagnostics for ever more documents, in the workspace and outside it,
            # one with many entries and one huge message; the opened file's last.
            uri = message["params"]["textDocument"]["uri"]
            folder = uri[: uri.rindex("/")]
            one = [{"range": rng(0, 0, 0, 1), "severity": 2, "message": "m"}]
            for i in range(300):
                s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                        "params": {"uri": "file:///elsewhere/%d.py" % i, "diagnostics": one}})
            for i in range(2100):
                s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                        "params": {"uri": folder + "/gen/%d.py" % i, "diagnostics": one}})
            many = [{"range": rng(i, 0, i, 1), "severity": 2, "message": "n%d" % i} for i in range(700)]
            s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                    "params": {"uri": folder + "/many.py", "diagnostics": many}})
            huge = [{"range": rng(0, 0, 0, 1), "severity": 1, "message": "x" * 100000}]
            s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                    "params": {"uri": uri, "diagnostics": huge}})
        elif method == "textDocument/didOpen":
            doc = message["params"]["textDocument"]
            diags = [{"range": rng(0, 0, 0, 1), "severity": 1, "message": name + " sees v%d" % doc["version"]}]
            s.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                    "params": {"uri": doc["uri"], "diagnostics": diags}})
        return
    params = message.get("params", {})
    uri = params.get("textDocument", {}).get("uri", "")
    p = params.get("position", {})
    if method == "textDocument/hover" and p.get("line") == 97:
        held.append(message)
    elif method == "textDocument/hover" and p.get("line") == 98:
        pass  # never answered
    elif method == "textDocument/hover":
        s.respond(message, {"contents": "%s hover %d:%d" % (name, p["line"], p["character"])})
    elif method in ("textDocument/definition", "textDocument/references"):
        s.respond(message, [{"uri": uri, "range": rng(p["line"], p["character"], p["line"], p["character"] + 1)}])
    elif method == "textDocument/documentSymbol":
        s.respond(message, [{"name": "sym", "kind": 12, "range": rng(0, 0, 1, 0), "selectionRange": rng(0, 4, 0, 7),
                             "children": [{"name": "inner", "kind": 6, "range": rng(1, 2, 1, 9),
                                           "selectionRange": rng(1, 2, 1, 7)}]}])
    elif method == "workspace/symbol":
        s.respond(message, [{"name": name + ":" + params["query"], "kind": 12,
                             "location": {"uri": "file:///nowhere/x", "range": rng(2, 0, 2, 1)}}])
    elif method == "textDocument/rename":
        edit = json.loads(os.environ.get("LSP_STUB_RENAME", "null"))
        s.respond(message, edit)
    elif method == "textDocument/formatting" and uri.endswith("/stall.cpp"):
        pass  # never answered
    elif method == "textDocument/formatting":
        s.respond(message, json.loads(os.environ.get("LSP_STUB_FORMAT", "[]")))
    elif method == "workspace/executeCommand":
        if params.get("command") == "apply":
            s.send({"jsonrpc": "2.0", "id": "srv1", "method": "workspace/applyEdit",
                    "params": {"edit": json.loads(os.environ.get("LSP_STUB_APPLY", "{}"))}})
            answer = reader.message()
            log(answer)
            s.respond(message, answer.get("result"))
        elif params.get("command") == "fail":
            s.send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": 1, "message": "it failed"}})
        else:
            s.respond(message, json.loads(os.environ.get("LSP_STUB_COMMAND", "null")))
    elif method == "textDocument/prepareCallHierarchy":
        s.respond(message, [{"name": "f", "kind": 12, "uri": uri, "range": rng(0, 0, 3, 0),
                             "selectionRange": rng(0, 4, 0, 5)},
                            {"name": "second", "kind": 12, "uri": "file:///other", "range": rng(0, 0, 0, 0),
                             "selectionRange": rng(0, 0, 0, 0)}])
    elif method in ("callHierarchy/incomingCalls", "callHierarchy/outgoingCalls"):
        key = "from" if method.startswith("callHierarchy/incoming") else "to"
        s.respond(message, [
            {key: {"name": "a", "uri": "file:///peer/a.cpp", "range": rng(9, 0, 9, 3),
                   "selectionRange": rng(9, 4, 9, 5)}, "fromRanges": [rng(1, 2, 1, 3), rng(5, 0, 5, 1)]},
            {key: {"name": "b", "uri": "file:///peer/b.cpp", "range": rng(7, 1, 7, 2)}, "fromRanges": []},
            {key: {"name": "c", "uri": "", "range": rng(1, 1, 1, 1)}, "fromRanges": []},
        ])
    elif method == "textDocument/codeAction":
        s.respond(message, [{"title": "ctx %d" % len(params["context"]["diagnostics"]), "kind": "quickfix", "command": {"title": "t", "command": "fix"}}])
    else:
        s.respond(message, None)


s.serve(handle)
