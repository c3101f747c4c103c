// A tenant's enrichment settings: one row per tenant (a unique index keeps it
// so), read with GetOrCreate by the settings routes and with LoadConfig,
// which never writes, by the runs.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/tenant_enrichment_config.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::enrichment {

using ConfigPtr = std::shared_ptr<data::TenantEnrichmentConfig>;

// A settings update: an absent key (or null) leaves the setting unchanged.
struct ConfigPatch {
  std::optional<bool> enrichment_enabled;
  std::optional<std::vector<std::string>> auto_enrich_sources;
  std::optional<int64_t> reenrich_interval_hours;
  std::optional<std::vector<std::string>> disabled_bundled;
  std::optional<std::map<std::string, std::string>> bundled_secrets;
  std::optional<std::vector<std::string>> bundled_submit_enabled;
  std::optional<std::map<std::string, std::string>> bundled_endpoints;
};

inline constexpr int64_t kMaxReenrichHours = 8760;

// The tenant's row, created (only the tenant set) when it has none.
nq::Result<ConfigPtr> GetOrCreate(const data::Client& db, const Context& ctx, const Uuid& tenant);
// The tenant's row, or an unsaved empty one; never writes.
nq::Result<ConfigPtr> LoadConfig(const data::Client& db, const Context& ctx, const Uuid& tenant);
bool EnrichmentEnabledForTenant(const data::Client& db, const Context& ctx, const Uuid& tenant);
// Applies the patch in one update: lists replace, the interval is clamped to
// 0..8760, secrets and endpoints merge (an empty value removes the name).
nq::Result<ConfigPtr> Apply(const data::Client& db, const Context& ctx, const Uuid& tenant, const ConfigPatch& p);

// The settings as answered: secrets only as the sorted names that have one.
nlohmann::ordered_json ToView(const data::TenantEnrichmentConfig& c);

// Helpers over the stored JSON lists and maps.
std::vector<std::string> StringList(const nlohmann::json& j);
std::string MapValue(const nlohmann::json& j, const std::string& key);

}  // namespace nq::enrichment
