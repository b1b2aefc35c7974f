-- Twin of collections.ks: tables, a binary heap, a two-ended table list and
-- an ordered map over a doubly linked list, doing the same operations and
-- printing the same checksums.
local m = 1000000007

local h, n = {}, 0
local sum = 0
for i = 0, 499999 do if h[i * 7] == nil then n = n + 1 end h[i * 7] = i end
for i = 0, 499999 do sum = (sum + (h[i * 7] or 0) + (h[i * 7 + 1] or 1)) % m end
print("hashmap int " .. sum .. " " .. n)

local hs, hn = {}, 0
local ssum = 0
for i = 0, 499999 do
  local k = "k" .. (i % 100000)
  if hs[k] == nil then hn = hn + 1 end
  hs[k] = i
end
for i = 0, 499999 do ssum = (ssum + (hs["k" .. (i % 120000)] or 3)) % m end
print("hashmap string " .. ssum .. " " .. hn)

local s, sn, hits = {}, 0, 0
for i = 0, 499999 do
  local k = (i * 13) % 300000
  if not s[k] then s[k] = true sn = sn + 1 end
end
for i = 0, 499999 do if s[i] then hits = hits + 1 end end
print("set " .. hits .. " " .. sn)

local vals, pris, size = {}, {}, 0
local function push(v, p)
  size = size + 1
  local i = size
  while i > 1 do
    local parent = i // 2
    if not (p < pris[parent]) then break end
    vals[i], pris[i] = vals[parent], pris[parent]
    i = parent
  end
  vals[i], pris[i] = v, p
end
local function pop()
  local root = vals[1]
  local v, p = vals[size], pris[size]
  vals[size], pris[size] = nil, nil
  size = size - 1
  if size > 0 then
    local i = 1
    while true do
      local l = i * 2
      if l > size then break end
      local best, bp = i, p
      if pris[l] < bp then best, bp = l, pris[l] end
      if l + 1 <= size and pris[l + 1] < bp then best = l + 1 end
      if best == i then break end
      vals[i], pris[i] = vals[best], pris[best]
      i = best
    end
    vals[i], pris[i] = v, p
  end
  return root
end
local x = 12345
for i = 0, 499999 do
  x = (x * 1103515245 + 12345) % 2147483648
  push(i, (x % 1000000) * 1000000 + i)
end
local psum = 0
for k = 1, 500000 do
  local top = vals[1]
  pop()
  psum = (psum + k * (top % 1000)) % m
end
print("priority " .. psum .. " " .. size)

local list, first, last = {}, 0, -1
for i = 0, 249999 do
  last = last + 1
  list[last] = i
  first = first - 1
  list[first] = i
end
local lsum = 0
for _ = 0, 249999 do
  local a = list[first]; list[first] = nil; first = first + 1
  local b = list[last]; list[last] = nil; last = last - 1
  lsum = (lsum + a * 3 + b) % m
end
print("linkedlist " .. lsum .. " " .. (last - first + 1))

-- key -> entry {key, val, prev, next}
local index, head, tail, count = {}, nil, nil, 0
local function link_tail(e)
  e.prev, e.next = tail, nil
  if tail then tail.next = e else head = e end
  tail = e
end
local function unlink(e)
  if e.prev then e.prev.next = e.next else head = e.next end
  if e.next then e.next.prev = e.prev else tail = e.prev end
  e.prev, e.next = nil, nil
end
for i = 0, 299999 do
  local e = {key = i, val = i}
  index[i] = e
  link_tail(e)
  count = count + 1
end
for i = 0, 399999 do
  local e = index[(i * 7) % 300000]
  if e ~= tail then unlink(e) link_tail(e) end
end
local osum = 0
for k = 1, 300000 do
  local e = head
  unlink(e)
  index[e.key] = nil
  count = count - 1
  osum = (osum + k * e.val) % m
end
print("orderedmap " .. osum .. " " .. count)
