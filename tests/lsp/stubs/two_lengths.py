import lspstub as s
# The last Content-Length line counts.
msg = {"jsonrpc": "2.0", "method": "window/logMessage", "params": {"message": "a"}}
s.after_initialized(s.frame(msg, b"Content-Length: 2\r\nContent-Length: %d") + s.log_message("end"))
