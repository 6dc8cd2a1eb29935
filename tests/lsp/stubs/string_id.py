import lspstub as s

# Answers with the id as a string, which matches no request.
def handle(message, reader):
    if "id" in message and "method" in message:
        s.send({"jsonrpc": "2.0", "id": str(message["id"]), "result": "wrong id"})
        s.write(s.log_message("end"))

s.serve(handle)
