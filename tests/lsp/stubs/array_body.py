import lspstub as s
batch = [{"jsonrpc": "2.0", "method": "window/logMessage", "params": {"message": "in batch"}}]
s.after_initialized(s.frame(batch) + s.log_message("end"))
