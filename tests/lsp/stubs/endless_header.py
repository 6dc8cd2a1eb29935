import lspstub as s

# A header block that never ends: 65 MiB without a blank line.
s.after_initialized(b"Content-Length: 10\r\nX-Junk: " + b"x" * (65 << 20))
