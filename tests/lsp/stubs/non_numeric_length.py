import lspstub as s
# Counts as length 0: the empty body does not parse and is dropped.
s.after_initialized(b"Content-Length: twelve\r\n\r\n" + s.log_message("a") + s.log_message("end"))
