-- Twin of array_callbacks.ks: map, filter and fold with closures.
local n = 1000000
local a = {}
for i = 0, n - 1 do a[i + 1] = i end
local function select(t, f) local r = {} for i = 1, #t do r[i] = f(t[i]) end return r end
local function where(t, f) local r, k = {}, 0 for i = 1, #t do if f(t[i]) then k = k + 1 r[k] = t[i] end end return r end
local function reduce(t, f, acc) for i = 1, #t do acc = f(acc, t[i]) end return acc end
local doubled = select(a, function(v) return v * 2 end)
local odd = where(a, function(v) return v % 2 == 1 end)
local sum = reduce(doubled, function(acc, v) return acc + v end, 0)
print(sum + #odd + doubled[n])
