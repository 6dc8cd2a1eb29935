import sys
import lspstub as s

s.Reader().message()
sys.exit(1)
