import sys
import lspstub as s

# Leaves requests unanswered and exits on "test/exit".
def handle(message, reader):
    if message.get("method") == "test/exit":
        sys.exit(3)

s.serve(handle)
