-- 100,000 values passed to a waiting consumer coroutine, one resume each.
local count = 100000
local sum = 0
local consumer = coroutine.create(function()
  while true do
    local v = coroutine.yield()
    sum = sum + v
  end
end)
coroutine.resume(consumer)
for i = 0, count - 1 do coroutine.resume(consumer, i) end
print(string.format("%d", sum))
