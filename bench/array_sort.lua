-- Twin of array_sort.ks: the same numbers, sorts and check line.
local n = 1000000
local x = 1
local raw, plain = {}, {}
for i = 1, n do
  x = (x * 1664525 + 1013904223) % 4294967296
  raw[i] = x
  plain[i] = x
end
table.sort(raw)
table.sort(plain)
local m = 100000
local small = {}
for i = 0, m - 1 do small[i + 1] = plain[(i * 7919) % n + 1] end
table.sort(small, function(a, b) return a > b end)
local words = {}
for i = 0, m - 1 do words[i + 1] = tostring(raw[(i * 104729) % n + 1]) end
local keyed = {}
for i = 1, m do keyed[i] = {#words[i], i, words[i]} end
table.sort(keyed, function(a, b) if a[1] ~= b[1] then return a[1] < b[1] end return a[2] < b[2] end)
for i = 1, m do words[i] = keyed[i][3] end
local check = raw[1] + raw[n // 2 + 1] + raw[n] + plain[n // 3 + 1] + small[1] + small[m] + #words[1] + #words[m]
print(check)
