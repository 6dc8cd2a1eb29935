import json
import os
import lspstub as s

# Sends the message in $LSP_STUB_SEND once the client is initialized, then
# answers every request of the client with null.
def handle(message, reader):
    if message.get("method") == "initialized":
        s.write(s.frame(json.loads(os.environ["LSP_STUB_SEND"])) + s.log_message("end"))
    elif "id" in message and "method" in message:
        s.respond(message)

s.serve(handle)
