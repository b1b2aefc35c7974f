-- 1,000,000 values handed from a producer coroutine to its consumer.
local count = 1000000
local producer = coroutine.wrap(function()
  for i = 0, count - 1 do coroutine.yield(i) end
end)
local sum = 0
for _ = 1, count do sum = sum + producer() end
print(string.format("%d", sum))
