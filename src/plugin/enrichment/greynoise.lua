-- GreyNoise Community API v3: benign or malicious classification of an IP.
local API = "https://api.greynoise.io"

function enrich(input)
  if input.kind ~= "ip" then return {summary = "greynoise: ip only", data = {}} end
  local resp, err = http_fetch({
    method = "GET", url = API .. "/v3/community/" .. input.value,
    headers = {key = "$SECRET", Accept = "application/json"},
  })
  if not resp then return {error = "greynoise: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "not observed by GreyNoise", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "greynoise HTTP " .. resp.status} end
  local r = json.decode(resp.body)
  if type(r) ~= "table" then r = {} end
  local class = r.classification
  if type(class) ~= "string" or class == "" then class = "unknown" end
  return {
    summary = "classification: " .. class,
    malicious = class == "malicious",
    suspicious = class == "suspicious",
    data = {
      noise = r.noise or false, riot = r.riot or false, classification = class, name = r.name, link = r.link,
      last_seen = r.last_seen,
    },
  }
end
