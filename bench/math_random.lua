-- Twin of math_random.ks: the same draws, calls and sum, and check line.
local n = 1000000
local acc, hits = 0.0, 0
local random, floor, sqrt, sin = math.random, math.floor, math.sqrt, math.sin
for i = 0, n - 1 do
  acc = acc + random()
  hits = hits + random(1, 6)
  if random(0, 1) == 1 then hits = hits + 1 end
  acc = acc + (-1.0 + random() * 2.0)
end
local calc, floors = 0.0, 0
for i = 0, n - 1 do
  calc = calc + sqrt(i) + sin(i)
  floors = floors + floor(i * 0.5)
end
local raw = {}
for i = 0, n - 1 do raw[i + 1] = i * 0.25 end
local total = 0.0
for i = 1, n do total = total + raw[i] end
print(hits > n * 3, acc > 0.0, floor(calc), floors, total)
