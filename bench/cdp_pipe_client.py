#!/usr/bin/env python3
# A plain DevTools client over the same pipe transport: starts the browser
# with --remote-debugging-pipe, attaches to its page, then times N
# Runtime.evaluate round trips and one reply of SIZE bytes. Prints JSON.
import json, os, subprocess, sys, tempfile, time

program, calls, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ours, theirs = __import__("socket").socketpair()
profile = tempfile.mkdtemp()
fd = theirs.fileno()
def child():
    os.dup2(fd, 3); os.dup2(fd, 4)
proc = subprocess.Popen([program, "--remote-debugging-pipe", "--user-data-dir=" + profile, "--headless=new",
                         "--disable-gpu", "--no-first-run", "about:blank"],
                        pass_fds=(3, 4, fd), preexec_fn=child, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
theirs.close()
buf = bytearray()
next_id = 0
def call(method, params=None, session=None):
    global next_id, buf
    next_id += 1
    msg = {"id": next_id, "method": method}
    if params: msg["params"] = params
    if session: msg["sessionId"] = session
    ours.sendall(json.dumps(msg, separators=(",", ":")).encode() + b"\0")
    while True:
        end = buf.find(b"\0")
        while end < 0:
            chunk = ours.recv(1 << 20)
            if not chunk: raise SystemExit("browser gone")
            buf += chunk
            end = buf.find(b"\0")
        text = bytes(buf[:end]); del buf[:end + 1]
        reply = json.loads(text)
        if reply.get("id") == next_id and reply.get("sessionId") == session:
            return reply
targets = call("Target.getTargets")["result"]["targetInfos"]
page = next(t["targetId"] for t in targets if t["type"] == "page")
session = call("Target.attachToTarget", {"targetId": page, "flatten": True})["result"]["sessionId"]
for m in ("Page.enable", "DOM.enable", "Runtime.enable", "Accessibility.enable", "Overlay.enable"):
    call(m, None, session)
t = time.perf_counter()
for i in range(calls):
    r = call("Runtime.evaluate", {"expression": "1+%d" % i, "returnByValue": True}, session)
    assert r["result"]["result"]["value"] == 1 + i
trips = (time.perf_counter() - t) * 1000
t = time.perf_counter()
r = call("Runtime.evaluate", {"expression": "'x'.repeat(%d)" % size, "returnByValue": True}, session)
assert len(r["result"]["result"]["value"]) == size
big = (time.perf_counter() - t) * 1000
ours.close()
proc.terminate(); proc.wait()
print(json.dumps({"tripsMs": trips, "bigMs": big}))
