-- wrk script: absolute-form requests (as browsers send them to a forward proxy) for the
-- URL in TARGET; CLOSE=1 asks for a new connection per request. done() prints one JSON
-- line with the figures run.sh collects.
local target = os.getenv("TARGET")
local close = os.getenv("CLOSE") == "1"
local req

function init(args)
  local authority = target:match("^http://([^/]+)")
  local headers = { ["Host"] = authority }
  if close then headers["Connection"] = "close" end
  req = wrk.format("GET", target, headers)
end

function request()
  return req
end

function done(summary, latency, requests)
  local e = summary.errors
  -- The slowest 5% in steps of 0.01%, so that run.sh can pool the rounds of a scenario
  -- into one distribution.
  local tail = {}
  for step = 9500, 10000 do tail[#tail + 1] = string.format("%d", latency:percentile(step / 100)) end
  io.write(string.format(
    '{"requests":%d,"seconds":%.3f,"bytes":%d,"p50_us":%d,"p99_us":%d,"connect_errors":%d,' ..
    '"read_errors":%d,"write_errors":%d,"timeouts":%d,"non2xx":%d,"tail_us":[%s]}\n',
    summary.requests, summary.duration / 1e6, summary.bytes, latency:percentile(50),
    latency:percentile(99), e.connect, e.read, e.write, e.timeout, e.status, table.concat(tail, ",")))
end
