-- urlscan search API v1: the verdict and screenshot of the newest scan of a URL or domain.
local API = "https://urlscan.io"

local function pct(s)
  return (s:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", c:byte()) end))
end

local function num(v)
  if type(v) == "number" then return v end
  return 0
end

-- The host of a URL: the text between "scheme://" and the next "/".
local function host_of(u)
  local rest = u:match("^%a[%w%+%.%-]*://(.*)$")
  if not rest then return u end
  return rest:match("^([^/]*)")
end

function enrich(input)
  local q
  if input.kind == "domain" then q = "domain:" .. input.value
  elseif input.kind == "url" then q = 'page.url:"' .. input.value .. '" OR domain:' .. host_of(input.value)
  else return {summary = "urlscan: unsupported IOC", data = {}} end
  local resp, err = http_fetch({
    method = "GET", url = API .. "/api/v1/search/?size=1&q=" .. pct(q), headers = {["API-Key"] = "$SECRET"},
  })
  if not resp then return {error = "urlscan: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "urlscan HTTP " .. resp.status} end
  local r = json.decode(resp.body)
  if type(r) ~= "table" then r = {} end
  local total = num(r.total)
  local results = type(r.results) == "table" and r.results or {}
  if total == 0 or #results == 0 then
    return {summary = "no prior scans found", malicious = false, data = {found = false}}
  end
  local first = results[1]
  local verdicts = type(first.verdicts) == "table" and first.verdicts or {}
  local overall = type(verdicts.overall) == "table" and verdicts.overall or {}
  local score, bad = num(overall.score), overall.malicious == true
  local task = type(first.task) == "table" and first.task or {}
  local page = type(first.page) == "table" and first.page or {}
  return {
    summary = string.format("%d scans, last verdict score %d", total, score),
    malicious = bad,
    suspicious = not bad and score > 0,
    data = {
      total_scans = total, last_scan_url = task.url, last_scan_time = task.time, verdict_score = score,
      verdict_malicious = bad, screenshot = first.screenshot, result = first.result, page_ip = page.ip,
      page_server = page.server, page_country = page.country,
    },
  }
end
