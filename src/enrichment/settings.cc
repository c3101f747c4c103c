/*
 * Reads, creates, patches and renders a tenant's enrichment row. A change goes through Apply,
 * which gets the row from GetOrCreate and saves just the fields the patch carries. Lists and maps
 * are stored as loose JSON, so StringList and MapValue turn them into plain strings and pass over
 * values of another type. ToView builds the form for answers and keeps secret values out of it.
 */
#include "enrichment/settings.h"

#include "data/errors.h"
#include "data/gen/tenant.h"

#include <algorithm>

namespace nq::enrichment {
namespace {

namespace tec = data::tenantenrichmentconfig;
using nlohmann::json;

nq::Result<ConfigPtr> FirstOf(const data::Client& db, const Context& ctx, const Uuid& tenant) {
  return db.TenantEnrichmentConfig().Query().Where(tec::Tenant.HasWith({data::tenant::ID(tenant)})).First(ctx);
}

// With {a: 1, b: 2} stored, the patch {b: "", c: 3} gives {a: 1, c: 3}. Names the patch leaves out
// keep their value, and erasing an unknown name does nothing.
json Merged(const json& stored, const std::map<std::string, std::string>& patch) {
  json out = stored.is_object() ? stored : json::object();
  for (const auto& [k, v] : patch) {
    if (v.empty()) {
      out.erase(k);
    } else {
      out[k] = v;
    }
  }
  return out;
}

// An empty vector becomes an empty array, so ToView answers a cleared list as [] and not as null.
json List(const std::vector<std::string>& v) { return json(v); }

}  // namespace

std::vector<std::string> StringList(const json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A missing name, a value that is not text and an empty text all come back as "", so a caller
// cannot tell them apart.
std::string MapValue(const json& j, const std::string& key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

nq::Result<ConfigPtr> GetOrCreate(const data::Client& db, const Context& ctx, const Uuid& tenant) {
  auto found = FirstOf(db, ctx, tenant);
  if (found.ok()) return found;
  // Only a missing row leads on to the insert; any other failure says nothing about whether a row
  // exists.
  if (!data::IsNotFound(found.error())) return Wrap(found.error(), "loading tenant enrichment config: ");
  auto created = db.TenantEnrichmentConfig().Create().SetTenantID(tenant).Save(ctx);
  if (created.ok()) return created;
  // Another request made the row meanwhile: the unique index refused ours.
  auto again = FirstOf(db, ctx, tenant);
  if (again.ok()) return again;
  // When the second read fails too, the caller gets the insert's error, which came first.
  return Wrap(created.error(), "creating tenant enrichment config: ");
}

nq::Result<ConfigPtr> LoadConfig(const data::Client& db, const Context& ctx, const Uuid& tenant) {
  auto found = FirstOf(db, ctx, tenant);
  if (found.ok() || !data::IsNotFound(found.error())) return found;
  return std::make_shared<data::TenantEnrichmentConfig>();
}

bool EnrichmentEnabledForTenant(const data::Client& db, const Context& ctx, const Uuid& tenant) {
  auto c = LoadConfig(db, ctx, tenant);
  // A failed read counts as off.
  return c.ok() && c.value()->EnrichmentEnabled;
}

nq::Result<ConfigPtr> Apply(const data::Client& db, const Context& ctx, const Uuid& tenant, const ConfigPatch& p) {
  // The update needs a row ID, so even an empty patch creates the row. The values read here are
  // also the base of both merges below.
  auto got = GetOrCreate(db, ctx, tenant);
  if (!got.ok()) return got.error();
  const data::TenantEnrichmentConfig& cur = *got.value();
  auto u = db.TenantEnrichmentConfig().UpdateOneID(cur.ID);
  if (p.enrichment_enabled) u.SetEnrichmentEnabled(*p.enrichment_enabled);
  if (p.auto_enrich_sources) u.SetAutoEnrichSources(List(*p.auto_enrich_sources));
  if (p.reenrich_interval_hours) {
    // 9000 is saved as 8760, and -5 as 0.
    u.SetReenrichIntervalHours(std::clamp<int64_t>(*p.reenrich_interval_hours, 0, kMaxReenrichHours));
  }
  if (p.disabled_bundled) u.SetDisabledBundled(List(*p.disabled_bundled));
  if (p.bundled_secrets) u.SetBundledSecrets(Merged(cur.BundledSecrets, *p.bundled_secrets));
  if (p.bundled_submit_enabled) u.SetBundledSubmitEnabled(List(*p.bundled_submit_enabled));
  if (p.bundled_endpoints) u.SetBundledEndpoints(Merged(cur.BundledEndpoints, *p.bundled_endpoints));
  return u.Save(ctx);
}

nlohmann::ordered_json ToView(const data::TenantEnrichmentConfig& c) {
  using OJ = nlohmann::ordered_json;
  auto list = [](const json& j) -> OJ { return j.is_array() ? OJ(StringList(j)) : OJ(); };
  OJ secrets;  // null when none is stored
  if (c.BundledSecrets.is_object() && !c.BundledSecrets.empty()) {
    std::vector<std::string> names;
    for (auto it = c.BundledSecrets.begin(); it != c.BundledSecrets.end(); ++it) {
      // A map with only empty or non-text values gives an empty array here, not null.
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) names.push_back(it.key());
    }
    std::sort(names.begin(), names.end());
    secrets = names;
  }
  OJ v{{"enrichment_enabled", c.EnrichmentEnabled},
       {"auto_enrich_sources", list(c.AutoEnrichSources)},
       {"reenrich_interval_hours", c.ReenrichIntervalHours},
       {"disabled_bundled", list(c.DisabledBundled)},
       {"bundled_secrets_configured", secrets},
       {"bundled_submit_enabled", list(c.BundledSubmitEnabled)}};
  // Endpoints are answered with their values; without any, the key itself is left out, unlike
  // those above.
  if (c.BundledEndpoints.is_object() && !c.BundledEndpoints.empty()) {
    OJ e = OJ::object();
    for (auto it = c.BundledEndpoints.begin(); it != c.BundledEndpoints.end(); ++it) e[it.key()] = *it;
    v["bundled_endpoints"] = e;
  }
  return v;
}

}  // namespace nq::enrichment
