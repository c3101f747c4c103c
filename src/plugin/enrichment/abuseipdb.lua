-- AbuseIPDB API v2: abuse confidence score, reports and ISP of an IP.
local API = "https://api.abuseipdb.com"

local function num(v)
  if type(v) == "number" then return v end
  return 0
end

function enrich(input)
  if input.kind ~= "ip" then return {summary = "abuseipdb: ip only", data = {}} end
  local resp, err = http_fetch({
    method = "GET",
    url = API .. "/api/v2/check?maxAgeInDays=90&ipAddress=" .. input.value,
    headers = {Key = "$SECRET", Accept = "application/json"},
  })
  if not resp then return {error = "abuseipdb: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "abuseipdb HTTP " .. resp.status} end
  local body = json.decode(resp.body)
  local d = (type(body) == "table" and type(body.data) == "table") and body.data or {}
  local score, reports = num(d.abuseConfidenceScore), num(d.totalReports)
  return {
    summary = string.format("abuse score %d/100, %d reports", score, reports),
    malicious = score >= 50,
    suspicious = score >= 25 and score < 50,
    data = {
      abuse_confidence_score = score, total_reports = reports, country_code = d.countryCode, isp = d.isp,
      domain = d.domain, usage_type = d.usageType, is_tor = d.isTor or false,
    },
  }
end
