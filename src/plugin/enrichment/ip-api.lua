-- ip-api: country, city, ISP and AS of an IP address. No key.
local API = "http://ip-api.com"

function enrich(input)
  if input.kind ~= "ip" then
    return {summary = "ip-api: not an IP", data = {}}
  end
  local resp, err = http_fetch({
    method = "GET",
    url = API .. "/json/" .. input.value ..
      "?fields=status,country,countryCode,regionName,city,isp,org,as,asname,query",
  })
  if not resp then return {error = "ip-api: fetch failed: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "ip-api: HTTP " .. resp.status} end
  local r = json.decode(resp.body)
  if type(r) ~= "table" or r.status ~= "success" then return {error = "ip-api: no result"} end
  local isp = r.isp
  if isp == nil or isp == "" then isp = r.org end
  if isp == nil or isp == "" then isp = "?" end
  local country = r.country
  if country == nil or country == "" then country = "?" end
  return {
    summary = country .. " · " .. isp,
    malicious = false,
    data = {
      country = r.country, country_code = r.countryCode, region = r.regionName, city = r.city,
      isp = r.isp, org = r.org, as = r.as, as_name = r.asname,
    },
  }
end
