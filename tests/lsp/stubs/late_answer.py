import lspstub as s

# Holds each request back until the client sends "test/release", then answers it.
held = []

def handle(message, reader):
    if message.get("method") == "test/release":
        for request in held:
            s.respond(request, "late")
        held.clear()
        s.write(s.log_message("end"))
    elif "id" in message and "method" in message:
        held.append(message)

s.serve(handle)
