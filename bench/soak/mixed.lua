-- wrk's share of the soak: listings, and removals of identifiers the store
-- does not hold (so wrk never races the curl loops for real certificates).
-- Every answer is checked as far as Lua can: HTTP 200, the XML declaration
-- and a status attribute on the root.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
  bad, errors5xx, other_http = 0, 0, 0
  sample = ""
end

local hex = "0123456789ABCDEF"
local function random_hex(n)
  local out = {}
  for i = 1, n do
    local k = math.random(1, 16)
    out[i] = hex:sub(k, k)
  end
  return table.concat(out)
end

function request()
  if math.random() < 0.8 then
    return wrk.format("GET", "/certmgt/certificateGetInfo")
  end
  local id = "{" .. random_hex(8) .. "-" .. random_hex(4) .. "-" .. random_hex(4) .. "-" ..
             random_hex(4) .. "-" .. random_hex(12) .. "}"
  return wrk.format("POST", "/certmgt/certificatePostRemove",
                    {["Content-Type"] = "text/xml"}, '<remove certID="' .. id .. '"/>')
end

function response(status, headers, body)
  if status >= 500 then
    errors5xx = errors5xx + 1
  elseif status ~= 200 then
    other_http = other_http + 1
  elseif body:sub(1, 39) ~= '<?xml version="1.0" encoding="UTF-8"?>\n'
      or not body:find(' status="%-?%d+"') then
    bad = bad + 1
    if sample == "" then sample = body:sub(1, 200) end
  end
end

function done(summary, latency, requests)
  local b, e, o = 0, 0, 0
  local s = ""
  for _, thread in ipairs(threads) do
    b = b + thread:get("bad")
    e = e + thread:get("errors5xx")
    o = o + thread:get("other_http")
    if s == "" then s = thread:get("sample") end
  end
  io.write(string.format("wrk-result requests=%d socket_errors=%d bad=%d http5xx=%d other_http=%d\n",
                         summary.requests, summary.errors.connect + summary.errors.read +
                         summary.errors.write + summary.errors.timeout, b, e, o))
  io.write(string.format("wrk-latency p50_ms=%.2f p99_ms=%.2f\n",
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000))
  if s ~= "" then io.write("wrk-sample " .. s .. "\n") end
end
