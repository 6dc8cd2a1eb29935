import lspstub as s
s.after_initialized(s.log_message("a") + s.log_message("b") + s.log_message("c") + s.log_message("end"))
