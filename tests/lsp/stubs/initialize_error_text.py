import lspstub as s

s.answer_initialize(error={"code": -32603, "message": "no root folder"})
