import os
import signal
import sys
import lspstub as s

# Leaves requests unanswered; exits on "test/exit", dies of a signal on "test/crash".
def handle(message, reader):
    if message.get("method") == "test/exit":
        sys.exit(3)
    if message.get("method") == "test/crash":
        os.kill(os.getpid(), signal.SIGKILL)

s.serve(handle)
