-- Hatching Triage sandbox: score, families, tags and extracted C2 of any
-- indicator's newest analysis, or a sample pushed to detonate.
local API = "https://tria.ge"
local WEB = "https://tria.ge"
-- The password of the archive the host seals a submitted sample in: the
-- sandbox opens the upload with the one sent beside it.
local ZIP_PASSWORD = "quarbilo"
local PREFIX = {[32] = "md5:", [40] = "sha1:", [64] = "sha256:"}

local function tbl(v)
  if type(v) == "table" then return v end
  return {}
end

local function pct(s)
  return (tostring(s):gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", c:byte()) end))
end

local function headers() return {Authorization = "Bearer $SECRET", Accept = "application/json"} end

-- Adds each non-empty text once, in the order first seen.
local function add(list, seen, v)
  if type(v) == "string" and v ~= "" and not seen[v] then
    seen[v] = true
    list[#list + 1] = v
  end
end

local function add_all(list, seen, vs)
  for _, v in ipairs(tbl(vs)) do add(list, seen, v) end
end

-- The kind of a C2 entry, with the value it is reported as; nil when none.
function classify_c2(c)
  c = c:gsub("^%s+", ""):gsub("%s+$", "")
  if c == "" then return nil end
  if c:find("://", 1, true) then return "url", c end
  local last = c:match("^.+():%d+$")
  if last then c = c:sub(1, last - 1) end
  c = c:gsub("/$", "")
  if c == "" then return nil end
  local a, b, x, d = c:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
  if a and tonumber(a) <= 255 and tonumber(b) <= 255 and tonumber(x) <= 255 and tonumber(d) <= 255 then
    return "ip", c
  end
  if c:find(".", 1, true) then return "domain", c end
  return nil
end

function enrich(input)
  local q
  if input.kind == "hash" then q = (PREFIX[#input.value] or "") .. input.value
  elseif input.kind == "url" then q = "url:" .. input.value
  elseif input.kind == "domain" then q = "domain:" .. input.value
  elseif input.kind == "ip" then q = "ip:" .. input.value
  else return {summary = "triage: unsupported IOC", data = {}} end
  local resp, err = http_fetch({method = "GET", url = API .. "/api/v0/search?limit=10&query=" .. pct(q), headers = headers()})
  if not resp then return {error = "triage: search failed: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "triage: search HTTP " .. resp.status} end
  local found = tbl(tbl(json.decode(resp.body)).data)
  if #found == 0 then return {summary = "no samples found", malicious = false, data = {found = false}} end
  local id = found[1].id
  local ov, oerr = http_fetch({method = "GET", url = API .. "/api/v0/samples/" .. pct(id) .. "/overview.json", headers = headers()})
  if not ov then return {error = "triage: overview failed: " .. tostring(oerr)} end
  if ov.status ~= 200 then return {error = "triage: overview HTTP " .. ov.status} end
  local o = json.decode(ov.body)
  if type(o) ~= "table" then return {error = "triage: bad overview body"} end
  local analysis = tbl(o.analysis)
  local score = type(analysis.score) == "number" and analysis.score or 0
  local families, tags, fseen, tseen = {}, {}, {}, {}
  add_all(families, fseen, analysis.family)
  add_all(tags, tseen, analysis.tags)
  for _, t in ipairs(tbl(o.targets)) do
    if type(t.score) == "number" and t.score > score then score = t.score end
    add_all(families, fseen, t.family)
    add_all(tags, tseen, t.tags)
  end
  local botnet, version, c2, cseen, indicators = nil, nil, {}, {}, {}
  for _, e in ipairs(tbl(o.extracted)) do
    local cfg = e.config
    if type(cfg) == "table" then
      if not botnet and type(cfg.botnet) == "string" and cfg.botnet ~= "" then botnet = cfg.botnet end
      if not version and type(cfg.version) == "string" and cfg.version ~= "" then version = cfg.version end
      add(families, fseen, cfg.family)
      for _, c in ipairs(tbl(cfg.c2)) do
        if type(c) == "string" and not cseen[c] then
          cseen[c] = true
          c2[#c2 + 1] = c
          local kind, value = classify_c2(c)
          if kind then indicators[#indicators + 1] = {value = value, kind = kind} end
        end
      end
    end
  end
  local summary = "score " .. tostring(score) .. "/10"
  if #families > 0 then summary = summary .. " · " .. table.concat(families, ", ") end
  if #c2 > 0 then summary = summary .. " · " .. #c2 .. " C2" end
  local data = {
    score = score, families = families, tags = tags, sample_id = id, sample_count = math.min(#found, 10),
    report_url = WEB .. "/" .. tostring(id),
  }
  if botnet then data.botnet = botnet end
  if version then data.version = version end
  if #c2 > 0 then data.c2 = c2 end
  return {
    summary = summary, malicious = score >= 8, suspicious = score >= 4 and score < 8, data = data,
    network_indicators = indicators,
  }
end

function submit(input)
  return {
    url = API .. "/api/v0/samples", method = "POST", headers = {Authorization = "Bearer $SECRET"},
    fields = {_json = '{"kind":"file","password":"' .. ZIP_PASSWORD .. '"}'}, file_field = "file",
  }
end
