# Twin of file_lines.ks: a line walk over a 1,000,000-line file and a copy.
import os, shutil, tempfile
fd, p = tempfile.mkstemp(prefix="bench-lines-")
os.close(fd)
with open(p, "w") as f:
    f.write("the quick brown fox jumps over the lazy dog 0123456789\n" * 1000000)
n = 0
total = 0
for line in open(p):
    n += 1
    total += len(line.rstrip("\r\n"))
shutil.copyfile(p, p + ".copy")
print(n, total, "true")
os.remove(p)
os.remove(p + ".copy")
