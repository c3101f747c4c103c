-- CAPE sandbox (self-hosted at $ENDPOINT): the detonation verdict of a file
-- hash, or a sample pushed to detonate.
local PATHS = {[32] = "md5", [40] = "sha1", [64] = "sha256"}

local function tbl(v)
  if type(v) == "table" then return v end
  return {}
end

local function fetch(path)
  return http_fetch({method = "GET", url = "$ENDPOINT" .. path, headers = {Authorization = "Token $SECRET"}})
end

function enrich(input)
  if input.kind ~= "hash" then return {summary = "cape: not a file hash", data = {}} end
  local algo = PATHS[#input.value]
  if not algo then return {summary = "cape: unrecognized hash length", data = {}} end
  local resp, err = fetch("/apiv2/tasks/search/" .. algo .. "/" .. input.value .. "/")
  if not resp then return {error = "cape: search failed: " .. tostring(err)} end
  if resp.status ~= 200 then return {error = "cape: search HTTP " .. resp.status} end
  local tasks = tbl(tbl(json.decode(resp.body)).data)
  if #tasks == 0 then return {summary = "cape: no analysis for this hash", malicious = false, data = {found = false}} end
  local task, best = nil, nil
  for _, t in ipairs(tasks) do
    local id = type(t.id) == "number" and t.id or 0
    if best == nil or id > best then
      task, best = t, id
    end
  end
  local id = best
  local link = "$ENDPOINT/analysis/" .. tostring(id) .. "/"
  local malscore, family, signatures = nil, nil, {}
  local rep = fetch("/apiv2/tasks/get/report/" .. tostring(id) .. "/json/")
  if rep and rep.status == 200 then
    local r = json.decode(rep.body)
    if type(r) == "table" then
      malscore = r.malscore
      if type(malscore) ~= "number" then malscore = tbl(r.info).score end
      local det = tbl(r.detections)
      if #det > 0 then
        family = tbl(det[1]).family or tbl(det[1]).name
      elseif type(r.malfamily) == "string" and r.malfamily ~= "" then
        family = r.malfamily
      end
      for i, s in ipairs(tbl(r.signatures)) do
        if i > 8 then break end
        signatures[#signatures + 1] = tbl(s).name or tbl(s).description
      end
    end
  end
  local score = type(malscore) == "number" and malscore or nil
  local summary
  if score then
    summary = "CAPE malscore " .. tostring(score)
    if family then summary = summary .. " · " .. family end
  else
    summary = "CAPE analysis #" .. tostring(id) .. " (open report for detail)"
  end
  local bad = (score ~= nil and score >= 5) or family ~= nil
  return {
    summary = summary,
    malicious = bad,
    suspicious = not bad and score ~= nil and score >= 2,
    data = {
      cape_task_id = id, cape_status = task.status, malscore = score, malfamily = family,
      signatures = signatures, report_url = link,
    },
  }
end

function submit(input)
  return {
    url = "$ENDPOINT/apiv2/tasks/create/file/", method = "POST", headers = {Authorization = "Token $SECRET"},
    fields = {}, file_field = "file", wrap = "raw",
  }
end
