#!/usr/bin/env python3
# A plain DevTools client over the same pipe transport for the snapshot
# benchmark: starts the browser with --remote-debugging-pipe, opens URL in its
# page, then times ROUNDS Accessibility.getFullAXTree calls, each until its
# reply is read and parsed. Prints "<best ms> <nodes>".
import json, os, subprocess, sys, tempfile, time, socket

program, url, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
ours, theirs = socket.socketpair()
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
events = []
def read_message():
    global buf
    end = buf.find(b"\0")
    while end < 0:
        chunk = ours.recv(1 << 20)
        if not chunk: raise SystemExit("browser gone")
        start = len(buf)
        buf += chunk
        end = buf.find(b"\0", start)
    message = json.loads(bytes(buf[:end])); del buf[:end + 1]
    return message
def call(method, params=None, session=None):
    global next_id
    next_id += 1
    msg = {"id": next_id, "method": method}
    if params: msg["params"] = params
    if session: msg["sessionId"] = session
    ours.sendall(json.dumps(msg, separators=(",", ":")).encode() + b"\0")
    while True:
        reply = read_message()
        if reply.get("id") == next_id and reply.get("sessionId") == session:
            return reply
        if "method" in reply: events.append(reply)
targets = call("Target.getTargets")["result"]["targetInfos"]
page = next(t["targetId"] for t in targets if t["type"] == "page")
session = call("Target.attachToTarget", {"targetId": page, "flatten": True})["result"]["sessionId"]
for m in ("Page.enable", "DOM.enable", "Runtime.enable", "Accessibility.enable"):
    call(m, None, session)
call("Page.navigate", {"url": url}, session)
while not any(e.get("method") == "Page.loadEventFired" for e in events):
    message = read_message()
    if "method" in message: events.append(message)
best, nodes = -1, 0
for i in range(rounds):
    t = time.perf_counter()
    tree = call("Accessibility.getFullAXTree", None, session)
    ms = (time.perf_counter() - t) * 1000
    nodes = len(tree["result"]["nodes"])
    if best < 0 or ms < best: best = ms
ours.close()
proc.terminate(); proc.wait()
print("%.2f %d" % (best, nodes))
