import lspstub as s
# A header block without a length is dropped with its separator.
s.after_initialized(b"Content-Type: application/vscode-jsonrpc\r\n\r\n" + s.log_message("a") + s.log_message("end"))
