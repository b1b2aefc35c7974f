# Twin of socket_read.ks: the same Python 3 sender, read by a Python 3
# receiver with recv in 64 KiB requests.
import socket
import subprocess
import sys

SENDER = """import socket
s=socket.socket()
s.bind(('127.0.0.1',0))
s.listen(1)
print(s.getsockname()[1],flush=True)
c,_=s.accept()
b=b'x'*65536
for i in range(3200): c.sendall(b)
c.close()
"""
p = subprocess.Popen([sys.executable, "-c", SENDER], stdout=subprocess.PIPE)
port = int(p.stdout.readline())
s = socket.create_connection(("127.0.0.1", port))
total = 0
while True:
    piece = s.recv(65536)
    if not piece:
        break
    total += len(piece)
s.close()
p.wait()
print(total)
