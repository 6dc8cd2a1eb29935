import lspstub as s

# Announces a 1 GiB body and sends a little of it.
s.after_initialized(b"Content-Length: 1073741824\r\n\r\n{\"jsonrpc\":")
