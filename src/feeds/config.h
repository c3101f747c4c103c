// A tenant's feed settings (one TenantFeedConfig row per tenant): reading it
// (made on the first read through the routes), the settings update, the
// snapshot one poll works on and the last-poll bookkeeping.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/reqbody.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/gen/tenant_feed_config.h"
#include "feeds/result.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}

namespace nq::feeds {

inline constexpr int64_t kMinIntervalMin = 1;
inline constexpr int64_t kMaxIntervalMin = 1440;

// The body of a settings update: an absent or null member leaves the field.
struct ConfigPatch {
  std::optional<bool> feeds_enabled;
  std::optional<int64_t> feed_poll_interval_min;
  std::optional<std::string> threatfox_api_key;
  std::optional<bool> threatfox_enabled;
  std::optional<std::string> urlhaus_api_key;
  std::optional<bool> urlhaus_enabled;
  std::optional<std::string> malwarebazaar_api_key;
  std::optional<bool> malwarebazaar_enabled;
  std::optional<std::string> alienvault_otx_api_key;
  std::optional<bool> otx_enabled;
  std::optional<bool> taxii_enabled;
  std::optional<std::string> taxii_server_url;
  std::optional<std::string> taxii_collection;
  std::optional<std::string> taxii_auth_type;
  std::optional<std::string> taxii_credential;
};
NQ_BODY_FIELDS(ConfigPatch, feeds_enabled, feed_poll_interval_min, threatfox_api_key, threatfox_enabled,
               urlhaus_api_key, urlhaus_enabled, malwarebazaar_api_key, malwarebazaar_enabled,
               alienvault_otx_api_key, otx_enabled, taxii_enabled, taxii_server_url, taxii_collection,
               taxii_auth_type, taxii_credential)

using ConfigPtr = std::shared_ptr<data::TenantFeedConfig>;

// The settings as answered: whether each secret is set, never the secret.
nlohmann::ordered_json ConfigView(const data::TenantFeedConfig& c);

// The tenant's row; made with the defaults when it has none. Two first reads
// at once keep one row (the second create meets the unique tenant index and
// reads the first's row).
Result<ConfigPtr> GetOrCreate(const Context& ctx, const data::Client& db, const Uuid& tenant);
Result<ConfigPtr> Apply(const Context& ctx, const data::Client& db, const Uuid& tenant, const ConfigPatch& p);
// Tenants whose feeds_enabled is on, in the database's order.
Result<std::vector<Uuid>> EnabledTenants(const Context& ctx, const data::Client& db);

// The tenant's row, or nothing when it has none.
Result<ConfigPtr> Find(const Context& ctx, const data::Client& db, const Uuid& tenant);
// The snapshot of the tenant's settings; empty when it has none (nothing is
// created).
Result<FeedConfig> LoadConfig(const Context& ctx, const data::Client& db, const Uuid& tenant);
FeedConfig Snapshot(const data::TenantFeedConfig& c);
// The feed's last poll time; the zero time when missing or not RFC 3339.
Time LastPollFor(const FeedConfig& c, std::string_view feed);
// The latest parseable last-poll time over every feed; zero when none.
Time LatestPoll(const nlohmann::json& last_poll_at);
// Records now as the feed's last poll; failures are logged.
void SaveLastPoll(const Context& ctx, const data::Client& db, std::string_view feed, const Uuid& tenant);

}  // namespace nq::feeds
