import os
import signal
import lspstub as s

s.Reader().message()
os.kill(os.getpid(), signal.SIGKILL)
