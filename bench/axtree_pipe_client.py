#!/usr/bin/env python3
# A plain DevTools client over the same pipe transport for the snapshot
# benchmark: starts the browser with --remote-debugging-pipe, opens URL in its
# page, then times ROUNDS Accessibility.getFullAXTree calls, each until its
# reply is read and parsed. Prints "<best ms> <nodes>".
import sys, time
from cdp_pipe import Pipe

program, url, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
pipe = Pipe(program)
session = pipe.attach_page(("Page", "DOM", "Runtime", "Accessibility"))
pipe.call("Page.navigate", {"url": url}, session)
while not any(e.get("method") == "Page.loadEventFired" for e in pipe.events):
    message = pipe.read_message()
    if "method" in message: pipe.events.append(message)
best, nodes = -1, 0
for i in range(rounds):
    t = time.perf_counter()
    tree = pipe.call("Accessibility.getFullAXTree", None, session)
    ms = (time.perf_counter() - t) * 1000
    nodes = len(tree["result"]["nodes"])
    if best < 0 or ms < best: best = ms
pipe.close()
print("%.2f %d" % (best, nodes))
