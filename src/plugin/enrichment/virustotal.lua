-- VirusTotal API v3: detection ratio and reputation of an IP, domain, URL or hash.
local API = "https://www.virustotal.com"

local B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

-- Unpadded URL-safe Base64 (RFC 4648).
local function b64url(s)
  local out = {}
  for i = 1, #s, 3 do
    local a, b, c = s:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local chars = 2
    if b then chars = 3 end
    if c then chars = 4 end
    for j = 1, chars do
      local idx = math.floor(n / 2 ^ (6 * (4 - j))) % 64
      out[#out + 1] = B64:sub(idx + 1, idx + 1)
    end
  end
  return table.concat(out)
end

local function num(v)
  if type(v) == "number" then return v end
  return 0
end

function enrich(input)
  local path
  if input.kind == "ip" then path = "ip_addresses/" .. input.value
  elseif input.kind == "domain" then path = "domains/" .. input.value
  elseif input.kind == "hash" then path = "files/" .. input.value
  elseif input.kind == "url" then path = "urls/" .. b64url(input.value)
  else return {summary = "virustotal: unsupported IOC", data = {}} end
  local resp, err = http_fetch({method = "GET", url = API .. "/api/v3/" .. path, headers = {["x-apikey"] = "$SECRET"}})
  if not resp then return {error = "virustotal: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "not found in VirusTotal", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "virustotal HTTP " .. resp.status} end
  local body = json.decode(resp.body)
  if type(body) ~= "table" then body = {} end
  local attrs = (type(body.data) == "table" and type(body.data.attributes) == "table") and body.data.attributes or {}
  local stats = type(attrs.last_analysis_stats) == "table" and attrs.last_analysis_stats or {}
  local m, s, h, u = num(stats.malicious), num(stats.suspicious), num(stats.harmless), num(stats.undetected)
  return {
    summary = string.format("%d/%d engines flagged malicious", m, m + s + h + u),
    malicious = m > 0,
    suspicious = m == 0 and s > 0,
    data = {
      malicious = m, suspicious = s, harmless = h, undetected = u,
      reputation = attrs.reputation, tags = attrs.tags or {}, as_owner = attrs.as_owner, country = attrs.country,
    },
  }
end
