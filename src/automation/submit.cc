/*
 * Turns a provider name into a resolved built-in plug-in and carries one sample through it to the
 * sandbox. ResolveSubmitter checks the name against the tenant's settings and yields the script,
 * secret and endpoint that SubmitViaPlugin takes. SubmitViaPlugin then runs the script to learn
 * the request, packs the sample through PackageSample and sends the result. AvailableSubmitters
 * applies the same enabled, secret and endpoint conditions to the whole list, so a condition
 * changed in one of the two belongs in the other as well.
 */
#include "automation/submit.h"

#include "blobstore/seal.h"
#include "core/kvlog.h"
#include "enrichment/settings.h"
#include "plugin/bundled.h"
#include "plugin/fetcher.h"

#include <algorithm>

namespace nq::automation {

namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::vector<std::string> AvailableSubmitters(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto cfg = enrichment::GetOrCreate(db, ctx, tenant);
  // A failed settings load gives the same empty list as a tenant with nothing enabled; callers
  // cannot tell them apart.
  if (!cfg.ok()) return {};
  const auto enabled = enrichment::StringList((*cfg)->BundledSubmitEnabled);
  std::vector<std::string> out;
  for (const auto& p : plugin::bundled::Enrichment()) {
    if (!p.can_submit || !Contains(enabled, p.name)) continue;
    if (p.needs_secret && enrichment::MapValue((*cfg)->BundledSecrets, p.name).empty()) continue;
    if (p.needs_endpoint && enrichment::MapValue((*cfg)->BundledEndpoints, p.name).empty()) continue;
    out.push_back(p.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

nq::Result<ResolvedSubmitter> ResolveSubmitter(const Context& ctx, const data::Client& db, const std::string& name,
                                               const Uuid& tenant, const enrichment::SourceSettings& settings) {
  std::optional<plugin::bundled::Plugin> found;
  for (auto& p : plugin::bundled::Enrichment()) {
    if (p.name == name) {
      found = std::move(p);
      break;
    }
  }
  // The name and its ability to submit are settled before the tenant's settings are loaded, so a
  // wrong name fails without using the database.
  if (!found) return Errorf("unknown submit provider {}", Quote(name));
  if (!found->can_submit) return Errorf("plugin {} does not support submitting samples", Quote(name));
  auto cfg = enrichment::GetOrCreate(db, ctx, tenant);
  if (!cfg.ok()) return Wrap(cfg.error(), "loading config: ");
  if (!Contains(enrichment::StringList((*cfg)->BundledSubmitEnabled), name)) {
    return Errorf("{} submit is off \xe2\x80\x94 enable it under Integrations", name);
  }
  ResolvedSubmitter r;
  r.name = name;
  r.secret = enrichment::MapValue((*cfg)->BundledSecrets, name);
  r.endpoint = enrichment::MapValue((*cfg)->BundledEndpoints, name);
  // Both values were read whether needed or not; being empty is an error only when the plug-in
  // declares the need.
  if (found->needs_secret && r.secret.empty()) return Errorf("{} needs an API key \xe2\x80\x94 set it under Integrations", name);
  if (found->needs_endpoint && r.endpoint.empty()) {
    return Errorf("{} needs a service URL \xe2\x80\x94 set it under Integrations", name);
  }
  auto url = settings.service_urls.find(name);
  r.source = plugin::bundled::WithServiceURL(*found, url == settings.service_urls.end() ? std::string() : url->second);
  return r;
}

std::string SandboxFilename(const std::string& filename, const std::string& sha256, std::string_view bytes) {
  // The size test guards the two index reads for samples of zero or one byte. The content wins
  // over the given name: "invoice.pdf" starting with "MZ" and hash "ab12" becomes "ab12.exe".
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return sha256 + ".exe";
  return filename.empty() ? sha256 + ".bin" : filename;
}

nq::Result<PackedSample> PackageSample(const std::string& wrap, const std::string& filename, const std::string& sha256,
                                       std::string_view bytes) {
  const std::string inner = SandboxFilename(filename, sha256, bytes);
  // The match is exact, so an empty or differently cased wrap also takes the zip path. With
  // "a.doc" and hash "ab12", "raw" uploads "a.doc", while the rest upload "ab12.zip" holding
  // "a.doc".
  if (wrap == "raw") return PackedSample{std::string(bytes), inner};
  auto zip = blobstore::PasswordZip(inner, bytes, blobstore::kSampleZipPassword);
  if (!zip.ok()) return Wrap(zip.error(), "building the sample zip: ");
  return PackedSample{std::move(*zip), sha256 + ".zip"};
}

nq::Result<SubmitAnswer> SubmitViaPlugin(const Context& ctx, const ResolvedSubmitter& s, const std::string& filename,
                                         const std::string& sha256, std::string_view bytes,
                                         const plugin::SubmitInput& in, const enrichment::SourceSettings& settings) {
  // The options keep a raw pointer to this host, so it is declared before the plug-in and
  // destroyed after it.
  plugin::Host host;
  const std::string name = s.name;
  host.logf = [name](const std::string& line) { kvlog::Debug("submit plugin", {{"plugin", name}, {"msg", line}}); };
  plugin::Options opts;
  opts.host = &host;
  opts.stop = settings.stop;
  auto p = plugin::LoadLua(s.source, opts);
  if (!p.ok()) return Wrap(p.error(), "loading submit plugin " + Quote(name) + ": ");
  auto answer = p.value()->Invoke(ctx, "submit", in.ToMap());
  // Closing comes before the error check so that a failed submit() call closes the plug-in too.
  p.value()->Close();
  if (!answer.ok()) return Wrap(answer.error(), "plugin " + Quote(name) + " submit(): ");
  plugin::SubmitRequest req = plugin::SubmitRequestFromMap(*answer);
  // Both fields are required before packing, so an incomplete answer costs no zip.
  if (req.url.empty()) return Errorf("plugin {} submit() returned no url", Quote(name));
  if (req.file_field.empty()) return Errorf("plugin {} submit() returned no file_field for the sample", Quote(name));
  auto packed = PackageSample(req.wrap, filename, sha256, bytes);
  if (!packed.ok()) return Wrap(packed.error(), "plugin " + Quote(name) + ": ");
  // The secret and endpoint go to the fetcher here; this function does not add them to the
  // script's input.
  plugin::GuardedFetcher fetcher = enrichment::PluginFetcher(s.secret, s.endpoint, settings);
  plugin::MultipartBody body;
  body.fields = req.fields;
  body.file_field = req.file_field;
  body.filename = packed->upload_name;
  body.file_bytes = std::move(packed->bytes);
  plugin::HTTPRequest hr;
  hr.method = req.method;
  hr.url = req.url;
  hr.headers = req.headers;
  // Only a pointer is stored, so body must stay alive and unchanged until Fetch returns.
  hr.multipart = &body;
  auto resp = fetcher.Fetch(hr);
  if (!resp.ok()) return Wrap(resp.error(), "plugin " + Quote(name) + " submit fetch: ");
  return SubmitAnswer{resp->status, std::move(resp->body)};
}

}  // namespace nq::automation
