#!/usr/bin/env python3
# A plain DevTools client over the same pipe transport: starts the browser
# with --remote-debugging-pipe, attaches to its page, then times N
# Runtime.evaluate round trips and one reply of SIZE bytes. Prints JSON.
import json, sys, time
from cdp_pipe import Pipe

program, calls, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pipe = Pipe(program)
session = pipe.attach_page(("Page", "DOM", "Runtime", "Accessibility", "Overlay"))
t = time.perf_counter()
for i in range(calls):
    r = pipe.call("Runtime.evaluate", {"expression": "1+%d" % i, "returnByValue": True}, session)
    assert r["result"]["result"]["value"] == 1 + i
trips = (time.perf_counter() - t) * 1000
t = time.perf_counter()
r = pipe.call("Runtime.evaluate", {"expression": "'x'.repeat(%d)" % size, "returnByValue": True}, session)
assert len(r["result"]["result"]["value"]) == size
big = (time.perf_counter() - t) * 1000
pipe.close()
print(json.dumps({"tripsMs": trips, "bigMs": big}))
