# Twin of utf8_text.ks: upper case, code-point length and a slice.
text = "héllo wörld Привет мир 你好世界 straße " * 400000
upper = text.upper()
n = len(upper)
part = upper[n // 2:n // 2 + 1000000]
print(len(text.encode()), n, len(part))
