# Twin of regex_pathological.ks: the same searches and replacement with
# Python's re, printing the same line.
import re

a30 = "a" * 30
a100k = "a" * 100000
x100k = "x" * 100000
short = re.search(r"(a*)*b", a30) is not None
long = re.search(r"(a*)*b", a100k) is not None
nested = re.search(r"(x+x+)+y", x100k) is not None
doubled = re.sub(r"a", "aa", "a" * 1048576)
print(str(short).lower(), str(long).lower(), str(nested).lower(), len(doubled))
