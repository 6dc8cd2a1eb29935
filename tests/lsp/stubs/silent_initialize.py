import lspstub as s

# Reads, never answers.
s.drain(s.Reader())
