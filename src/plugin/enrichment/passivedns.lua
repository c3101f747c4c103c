-- Mnemonic passive DNS API v3: historical resolutions of a domain or an IP.
local API = "https://api.mnemonic.no"

function enrich(input)
  if input.kind ~= "domain" and input.kind ~= "ip" then
    return {summary = "passivedns: domain/ip only", data = {}}
  end
  local resp, err = http_fetch({method = "GET", url = API .. "/pdns/v3/" .. input.value, headers = {Accept = "application/json"}})
  if not resp then return {error = "passivedns: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "passivedns HTTP " .. resp.status} end
  local r = json.decode(resp.body)
  if type(r) ~= "table" then r = {} end
  local rows = type(r.data) == "table" and r.data or {}
  if #rows == 0 then return {summary = "no passive DNS records", malicious = false, data = {found = false}} end
  local answers, rrtypes, seen_a, seen_t = {}, {}, {}, {}
  for _, row in ipairs(rows) do
    local a, t = row.answer, row.rrtype
    if type(a) == "string" and a ~= "" and not seen_a[a] then
      seen_a[a] = true
      if #answers < 25 then answers[#answers + 1] = a end
    end
    if type(t) == "string" and t ~= "" and not seen_t[t] then
      seen_t[t] = true
      rrtypes[#rrtypes + 1] = t
    end
  end
  local count = type(r.count) == "number" and r.count or #rows
  local direction = "forward"
  if input.kind == "ip" then direction = "reverse" end
  return {
    summary = string.format("%d unique answers across %d records", #answers, count),
    malicious = false,
    data = {answers = answers, record_count = count, rrtypes = rrtypes, direction = direction},
  }
end
