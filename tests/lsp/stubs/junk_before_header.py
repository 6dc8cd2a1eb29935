import lspstub as s
# Lines before the length line belong to the header block and are ignored.
s.after_initialized(b"garbage line\r\n" + s.log_message("a") + s.log_message("end"))
