-- RDAP through the bootstrap service: registrar, dates, status and name servers.
local API = "https://rdap.org"

local function tbl(v)
  if type(v) == "table" then return v end
  return {}
end

local function registrar(entities)
  for _, e in ipairs(entities) do
    local registrar_role = false
    for _, r in ipairs(tbl(e.roles)) do
      if r == "registrar" then registrar_role = true end
    end
    if registrar_role then
      local props = tbl(tbl(e.vcardArray)[2])
      for _, p in ipairs(props) do
        if type(p) == "table" and p[1] == "fn" then
          if type(p[4]) == "string" then return p[4] end
          break
        end
      end
    end
  end
  return nil
end

function enrich(input)
  local path
  if input.kind == "domain" then path = "domain/"
  elseif input.kind == "ip" then path = "ip/"
  else return {summary = "whois: domain/ip only", data = {}} end
  local resp, err = http_fetch({method = "GET", url = API .. "/" .. path .. input.value, headers = {Accept = "application/rdap+json"}})
  if not resp then return {error = "whois: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "no RDAP record", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "whois HTTP " .. resp.status} end
  local r = tbl(json.decode(resp.body))
  local registered, expires
  for _, ev in ipairs(tbl(r.events)) do
    if ev.eventAction == "registration" then registered = ev.eventDate end
    if ev.eventAction == "expiration" then expires = ev.eventDate end
  end
  local reg = registrar(tbl(r.entities))
  local ns = {}
  for _, n in ipairs(tbl(r.nameservers)) do
    if type(n) == "table" and n.ldhName then ns[#ns + 1] = n.ldhName end
  end
  local summary
  if input.kind == "domain" then
    summary = reg or "registered"
    if type(expires) == "string" then summary = summary .. " · exp " .. expires:sub(1, 10) end
  else
    summary = r.name or r.handle or "RDAP record"
    if type(r.country) == "string" and r.country ~= "" then summary = summary .. " · " .. r.country end
  end
  return {
    summary = summary,
    malicious = false,
    data = {
      handle = r.handle, ldh_name = r.ldhName, registrar = reg, registered = registered, expires = expires,
      nameservers = ns, status = r.status or {}, country = r.country, network_name = r.name,
      start_address = r.startAddress, end_address = r.endAddress,
    },
  }
end
