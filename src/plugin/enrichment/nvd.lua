-- NVD CVE API 2.0: CVSS score and severity, CWE, dates and description of a CVE.
local API = "https://services.nvd.nist.gov"
local WEB = "https://nvd.nist.gov"

local function tbl(v)
  if type(v) == "table" then return v end
  return {}
end

function enrich(input)
  if input.kind ~= "cve" then return {summary = "nvd: cve only", data = {}} end
  local resp, err = http_fetch({
    method = "GET", url = API .. "/rest/json/cves/2.0?cveId=" .. input.value, headers = {Accept = "application/json"},
  })
  if not resp then return {error = "nvd: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "nvd HTTP " .. resp.status} end
  local vulns = tbl(tbl(json.decode(resp.body)).vulnerabilities)
  if #vulns == 0 then return {summary = "no NVD record", malicious = false, data = {found = false}} end
  local cve = tbl(tbl(vulns[1]).cve)
  local description
  for _, d in ipairs(tbl(cve.descriptions)) do
    if d.lang == "en" then
      description = d.value
      break
    end
  end
  local metrics = tbl(cve.metrics)
  local m = tbl(metrics.cvssMetricV31)[1] or tbl(metrics.cvssMetricV30)[1] or tbl(metrics.cvssMetricV2)[1]
  local score, severity, vector
  if type(m) == "table" then
    local d = tbl(m.cvssData)
    score, severity, vector = d.baseScore, d.baseSeverity or m.baseSeverity, d.vectorString
  end
  local cwe, seen = {}, {}
  for _, w in ipairs(tbl(cve.weaknesses)) do
    for _, d in ipairs(tbl(w.description)) do
      local v = d.value
      if type(v) == "string" and v:match("^CWE%-%d+$") and not seen[v] then
        seen[v] = true
        cwe[#cwe + 1] = v
      end
    end
  end
  local summary
  if type(score) == "number" then
    summary = "CVSS " .. tostring(score)
    if type(severity) == "string" and severity ~= "" then summary = summary .. " " .. severity end
    if #cwe > 0 then summary = summary .. " · " .. cwe[1] end
  else
    summary = "no CVSS scored (" .. (cve.vulnStatus or "published") .. ")"
  end
  return {
    summary = summary,
    malicious = false,
    data = {
      cvss_score = score, cvss_severity = severity, cvss_vector = vector, cwe = cwe, published = cve.published,
      last_modified = cve.lastModified, vuln_status = cve.vulnStatus, description = description,
      report_url = WEB .. "/vuln/detail/" .. input.value,
    },
  }
end
