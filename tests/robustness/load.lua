-- wrk script: requests the pages in `paths` (defined ahead of this text) in turn and counts
-- responses whose body is not a whole, rewritten page.
local i = 0
local bad = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function request()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end

function response(status, headers, body)
  if status ~= 200 or not body:find("</html>", -20, true) or body:find("back.example/", 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + (t:get("bad") or 0)
  end
  io.write(string.format("bad bodies: %d\n", total))
end
