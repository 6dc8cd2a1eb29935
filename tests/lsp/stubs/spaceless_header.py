import lspstub as s
msg = {"jsonrpc": "2.0", "method": "window/logMessage", "params": {"message": "a"}}
s.after_initialized(s.frame(msg, b"Content-Length:%d") + s.log_message("end"))
