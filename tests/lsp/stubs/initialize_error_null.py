import lspstub as s

# "error": null reads as no error.
s.answer_initialize(result={"capabilities": {}}, error=None)
