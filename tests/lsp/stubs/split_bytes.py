import time
import lspstub as s

# Byte by byte, also through the middle of multi-byte characters.
def dribble(data):
    for i in range(len(data)):
        s.write(data[i:i + 1])
        time.sleep(0.001)

def handle(message, reader):
    if message.get("method") == "initialized":
        dribble(s.log_message("héllo → wörld 𝄞") + s.log_message("end"))

reader = s.Reader()
init = reader.message()
dribble(s.frame({"jsonrpc": "2.0", "id": init["id"], "result": {"capabilities": {}}}))
while True:
    message = reader.message()
    if message is None:
        break
    handle(message, reader)
