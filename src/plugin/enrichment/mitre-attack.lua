-- MITRE ATT&CK: technique name, tactics and link, read from the technique's page.
local SITE = "https://attack.mitre.org"

local function trim(s) return (s:gsub("^%s+", ""):gsub("%s+$", "")) end

-- The title's text before ", Sub-technique" (any case of the S, with or
-- without the hyphen), else before ", Technique".
local function name_of(title)
  local best
  for _, pat in ipairs({",%s*[Ss]ub%-?technique", ",%s*Technique"}) do
    local at = title:find(pat)
    if at then
      best = title:sub(1, at - 1)
      break
    end
  end
  return best
end

function enrich(input)
  if input.kind ~= "technique" then return {summary = "mitre-attack: technique only", data = {}} end
  local id = input.value
  local base, sub = id:match("^(T%d+)%.(%d+)$")
  local path
  if base then path = "/techniques/" .. base .. "/" .. sub .. "/" else path = "/techniques/" .. id .. "/" end
  local resp, err = http_fetch({method = "GET", url = SITE .. path})
  if not resp then return {error = "mitre-attack: " .. tostring(err)} end
  if resp.status == 404 then return {summary = "no ATT&CK record", malicious = false, data = {found = false}} end
  if resp.status ~= 200 then return {error = "mitre-attack HTTP " .. resp.status} end
  local page = resp.body
  local title = page:match("<title>(.-)</title>")
  local name = title and name_of(title)
  if name then name = trim(name) end
  local tactics, seen = {}, {}
  for target, label in page:gmatch('<a[^>]-href="([^"]*)"[^>]*>(.-)</a>') do
    if #tactics >= 12 then break end
    if target:match("^/tactics/TA%d+/?$") then
      local t = trim(label)
      if t ~= "" and not seen[t] then
        seen[t] = true
        tactics[#tactics + 1] = t
      end
    end
  end
  local summary = (name and name ~= "") and name or ("ATT&CK " .. id)
  if #tactics > 0 then summary = summary .. " · " .. table.concat(tactics, ", ") end
  return {
    summary = summary,
    malicious = false,
    data = {technique_id = id, name = name, tactics = tactics, is_subtechnique = base ~= nil, report_url = SITE .. path},
  }
end
