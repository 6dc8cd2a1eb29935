import lspstub as s

# Answers initialize, then reads every message and answers none: a server
# that went on reading but stopped working.
s.serve(lambda message, reader: None)
