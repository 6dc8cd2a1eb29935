import lspstub as s

# Neither result nor error: a success.
s.answer_initialize()
