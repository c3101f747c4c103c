-- wrk script: counts answers by status over all threads and prints one line,
--   => <req/s> <p99 ms> <status mix> <socket errors>
-- so run.sh can build its table. wrk.method, wrk.body and headers come from the
-- -H flags or from the environment (NQ_METHOD, NQ_BODY).
local threads = {}
wrk.method = os.getenv("NQ_METHOD") or "GET"
local body = os.getenv("NQ_BODY")
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

setup = function(thread) table.insert(threads, thread) end
init = function() statuses = {} end
response = function(status) statuses[status] = (statuses[status] or 0) + 1 end

done = function(summary, latency)
  local total, mix = {}, {}
  for _, t in ipairs(threads) do
    for s, n in pairs(t:get("statuses")) do total[s] = (total[s] or 0) + n end
  end
  for s, n in pairs(total) do mix[#mix + 1] = s .. "x" .. n end
  table.sort(mix)
  local e = summary.errors
  io.write(string.format("=> %.0f %.2f %s %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(99) / 1000, table.concat(mix, ","), e.connect + e.read + e.write + e.timeout))
end
