#!/usr/bin/env python3
# A stand-in browser on the DevTools pipe: reads NUL-ended JSON commands on
# fd 3, answers on fd 4. The method name picks the behaviour.
import json, os, sys, time

def put(*messages, raw=b""):
    data = raw + b"".join(json.dumps(m).encode() + b"\0" for m in messages)
    os.write(4, data)

def reply(cmd, result):
    out = {"id": cmd["id"], "result": result}
    if "sessionId" in cmd:
        out["sessionId"] = cmd["sessionId"]
    return out

silent = []
buf = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        sys.exit(0)
    buf += chunk
    while b"\0" in buf:
        text, buf = buf.split(b"\0", 1)
        cmd = json.loads(text)
        m = cmd["method"]
        late = [dict(reply(s, {"late": True})) for s in silent]
        silent = []
        for l in late:
            put(l)
        if m == "Test.silent":
            silent.append(cmd)
        elif m == "Test.split":
            data = json.dumps(reply(cmd, {"echo": cmd})).encode() + b"\0"
            half = len(data) // 2
            os.write(4, data[:half])
            time.sleep(0.1)
            os.write(4, data[half:])
        elif m == "Test.glued":
            put({"method": "Test.event", "params": {"n": 0}}, reply(cmd, {"echo": cmd}),
                raw=b"not json\0[1,2]\0")
        elif m == "Test.flood":
            put(*[{"method": "Test.event", "params": {"n": i}} for i in range(1, 202)])
            put(reply(cmd, {}))
        elif m == "Test.other":
            put({"sessionId": "OTHER", "method": "Test.event", "params": {}},
                {"sessionId": "OTHER", "id": cmd["id"], "result": {"wrong": True}})
            put(reply(cmd, {"echo": cmd}))
        elif m == "Test.detach":
            put(reply(cmd, {}), {"method": "Target.detachedFromTarget",
                                 "params": {"sessionId": cmd["params"]["session"]}})
        elif m == "Test.exit":
            sys.exit(0)
        elif m == "Test.nap":
            # A browser busy elsewhere: it reads nothing for a while.
            time.sleep(cmd["params"]["seconds"])
        elif m == "Test.length":
            put(reply(cmd, {"length": len(cmd["params"]["body"])}))
        elif m == "Test.big":
            put(reply(cmd, {"value": "x" * cmd["params"]["size"]}))
        else:
            put(reply(cmd, {"echo": cmd}))
