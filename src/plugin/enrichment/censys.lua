-- Censys Platform API v3: services and AS of an IP, TLS certificate of a domain.
local API = "https://api.platform.censys.io"

local function tbl(v)
  if type(v) == "table" then return v end
  return {}
end

local function text(v)
  if type(v) == "table" then v = v[1] end
  if type(v) == "string" and v ~= "" then return v end
  return nil
end

local function fetch(path)
  return http_fetch({
    method = "GET", url = API .. path, headers = {Authorization = "Bearer $SECRET", Accept = "application/json"},
  })
end

local function host(ip)
  local resp, err = fetch("/v3/global/asset/host/" .. ip)
  if not resp then return {error = "censys: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "host not found", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "censys HTTP " .. resp.status} end
  local r = tbl(tbl(tbl(json.decode(resp.body)).result).resource)
  local ports, services = {}, {}
  for _, s in ipairs(tbl(r.services)) do
    local proto = s.protocol
    if type(proto) ~= "string" or proto == "" then proto = s.transport_protocol end
    proto = type(proto) == "string" and proto:lower() or ""
    ports[#ports + 1] = s.port
    services[#services + 1] = tostring(s.port) .. "/" .. proto
  end
  local count = r.service_count
  if type(count) ~= "number" or count == 0 then count = #services end
  local as, loc = tbl(r.autonomous_system), tbl(r.location)
  local asn = type(as.asn) == "number" and as.asn or 0
  return {
    summary = string.format("%d services, AS%d %s", count, asn, as.name or ""),
    malicious = false,
    data = {
      ports = ports, services = services, asn = as.asn, as_name = as.name, country = loc.country, city = loc.city,
      country_code = loc.country_code,
    },
  }
end

local function webproperty(domain)
  local resp, err = fetch("/v3/global/asset/webproperty/" .. domain .. ":443")
  if not resp then return {error = "censys: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "no web property", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "censys HTTP " .. resp.status} end
  local r = tbl(tbl(tbl(json.decode(resp.body)).result).resource)
  local cert = r.certificate
  if type(cert) ~= "table" then cert = r.tls end
  if type(cert) ~= "table" then cert = tbl(r.endpoint).certificate end
  if type(cert) ~= "table" then cert = tbl(r.http).certificate end
  cert = tbl(cert)
  local parsed = type(cert.parsed) == "table" and cert.parsed or cert
  local subj, iss = tbl(parsed.subject), tbl(parsed.issuer)
  local subject = text(subj.common_name) or text(subj.cn) or text(parsed.subject_dn)
  local issuer = text(iss.common_name) or text(iss.cn) or text(parsed.issuer_dn)
  local raw = parsed.names
  if type(raw) ~= "table" then raw = parsed.dns_names end
  if type(raw) ~= "table" then raw = tbl(tbl(tbl(parsed.extensions).subject_alt_name).dns_names) end
  local names, seen = {}, {}
  for _, n in ipairs(raw) do
    if type(n) == "string" and n ~= "" and not seen[n] then
      seen[n] = true
      names[#names + 1] = n
    end
  end
  local summary
  if issuer then summary = "cert issued by " .. issuer
  elseif #names > 0 then summary = string.format("%d certificate names", #names)
  else summary = "web property found" end
  return {
    summary = summary,
    malicious = false,
    data = {
      cert_subject = subject, cert_issuer = issuer, cert_names = names,
      fingerprint_sha256 = cert.fingerprint_sha256 or parsed.fingerprint_sha256,
    },
  }
end

function enrich(input)
  if input.kind == "ip" then return host(input.value) end
  if input.kind == "domain" then return webproperty(input.value) end
  return {summary = "censys: ip/domain only", data = {}}
end
