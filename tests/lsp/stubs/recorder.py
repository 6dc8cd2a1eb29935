import sys
import lspstub as s

# Records what the client writes and echoes every request's params.
sys.stderr.write("  recorder listening  \n")
sys.stderr.flush()

def handle(message, reader):
    if "id" in message and "method" in message:
        s.respond(message, {"echo": message.get("params")})

s.serve(handle)
