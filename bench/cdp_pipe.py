# The plain DevTools client the browser benchmarks run beside the engine:
# starts the browser with --remote-debugging-pipe (fds 3 and 4 one socket),
# sends NUL-ended JSON messages and waits for each reply.
import json, os, socket, subprocess, tempfile


class Pipe:
    def __init__(self, program):
        self.ours, theirs = socket.socketpair()
        fd = theirs.fileno()
        def child():
            os.dup2(fd, 3); os.dup2(fd, 4)
        self.proc = subprocess.Popen([program, "--remote-debugging-pipe", "--user-data-dir=" + tempfile.mkdtemp(),
                                      "--headless=new", "--disable-gpu", "--no-first-run", "about:blank"],
                                     pass_fds=(3, 4, fd), preexec_fn=child, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        theirs.close()
        self.buf = bytearray()
        self.next_id = 0
        self.events = []

    def read_message(self):
        end = self.buf.find(b"\0")
        while end < 0:
            chunk = self.ours.recv(1 << 20)
            if not chunk: raise SystemExit("browser gone")
            start = len(self.buf)
            self.buf += chunk
            end = self.buf.find(b"\0", start)
        message = json.loads(bytes(self.buf[:end])); del self.buf[:end + 1]
        return message

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method}
        if params: msg["params"] = params
        if session: msg["sessionId"] = session
        self.ours.sendall(json.dumps(msg, separators=(",", ":")).encode() + b"\0")
        while True:
            reply = self.read_message()
            if reply.get("id") == self.next_id and reply.get("sessionId") == session:
                return reply
            if "method" in reply: self.events.append(reply)

    # Attaches to the browser's page and enables `domains` on it; returns the session.
    def attach_page(self, domains):
        targets = self.call("Target.getTargets")["result"]["targetInfos"]
        page = next(t["targetId"] for t in targets if t["type"] == "page")
        session = self.call("Target.attachToTarget", {"targetId": page, "flatten": True})["result"]["sessionId"]
        for domain in domains:
            self.call(domain + ".enable", None, session)
        return session

    def close(self):
        self.ours.close()
        self.proc.terminate(); self.proc.wait()
