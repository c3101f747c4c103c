-- Shodan host lookup: open ports, services, vulnerabilities, geo and AS of an IP.
local API = "https://api.shodan.io"

local function list(v)
  if type(v) == "table" then return v end
  return {}
end

function enrich(input)
  if input.kind ~= "ip" then return {summary = "shodan: ip only", data = {}} end
  local resp, err = http_fetch({method = "GET", url = API .. "/shodan/host/" .. input.value .. "?key=$SECRET"})
  if not resp then return {error = "shodan: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "no information available", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "shodan HTTP " .. resp.status} end
  local r = json.decode(resp.body)
  if type(r) ~= "table" then r = {} end
  local ports, vulns = list(r.ports), list(r.vulns)
  local summary = string.format("%d open ports", #ports)
  if #vulns > 0 then summary = summary .. string.format(", %d known vulns", #vulns) end
  return {
    summary = summary,
    data = {
      ports = ports, org = r.org, isp = r.isp, country_name = r.country_name, city = r.city, os = r.os,
      asn = r.asn, hostnames = list(r.hostnames), vulns = vulns, tags = list(r.tags),
    },
  }
end
