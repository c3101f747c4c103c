/*
 * Reads and updates a tenant's feed settings row and turns it into two shapes: a JSON answer that
 * leaves secrets out, and a plain snapshot that carries them. Find is the shared look-up, and its
 * callers differ in what a missing row means: GetOrCreate makes one, LoadConfig hands back an
 * empty config, SaveLastPoll does nothing. Apply goes through GetOrCreate and then saves all
 * changes as one update. Last-poll times sit on the row as a JSON object from feed name to RFC
 * 3339 text, and the readers pass over entries that do not fit that form.
 */
#include "feeds/config.h"

#include "core/kvlog.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"

#include <algorithm>

namespace nq::feeds {
namespace {

namespace tfc = data::tenantfeedconfig;

tfc::Pred ConfigOf(const Uuid& tenant) { return tfc::Tenant.HasWith({data::tenant::ID(tenant)}); }

// Going through whole Unix seconds drops the fraction, so stored poll times have the plain form
// 2025-03-01T08:30:00Z.
std::string NowText() { return Time::FromUnix(Time::Now().Unix()).UTC().RFC3339(); }

}  // namespace

nlohmann::ordered_json ConfigView(const data::TenantFeedConfig& c) {
  // Stays null unless the column holds an object, so the answer carries the feed_last_poll_at key
  // either way.
  nlohmann::ordered_json last = nullptr;
  if (c.FeedLastPollAt.is_object()) last = nlohmann::ordered_json(c.FeedLastPollAt);
  return {{"feeds_enabled", c.FeedsEnabled},
          {"feed_poll_interval_min", c.FeedPollIntervalMin},
          {"threatfox_configured", !c.ThreatfoxAPIKey.empty()},
          {"threatfox_enabled", c.ThreatfoxEnabled},
          {"urlhaus_configured", !c.UrlhausAPIKey.empty()},
          {"urlhaus_enabled", c.UrlhausEnabled},
          {"malwarebazaar_configured", !c.MalwarebazaarAPIKey.empty()},
          {"malwarebazaar_enabled", c.MalwarebazaarEnabled},
          {"otx_configured", !c.AlienvaultOTXAPIKey.empty()},
          {"otx_enabled", c.OTXEnabled},
          {"taxii_configured", !c.TAXIIServerURL.empty()},
          {"taxii_enabled", c.TAXIIEnabled},
          {"taxii_server_url", c.TAXIIServerURL},
          {"taxii_collection", c.TAXIICollection},
          {"taxii_auth_type", c.TAXIIAuthType},
          {"feed_last_poll_at", last}};
}

Result<ConfigPtr> Find(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto row = db.TenantFeedConfig().Query().Where(ConfigOf(tenant)).First(ctx);
  // A missing row is a success holding a null pointer. Callers have to test the result first and
  // the pointer second.
  if (!row.ok() && data::IsNotFound(row.error())) return ConfigPtr();
  return row;
}

Result<ConfigPtr> GetOrCreate(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto found = Find(ctx, db, tenant);
  if (!found.ok()) return Wrap(found.error(), "loading tenant feed config: ");
  if (*found) return *found;
  // Only the tenant is set; the other columns get the data layer's defaults.
  auto made = db.TenantFeedConfig().Create().SetTenantID(tenant).Save(ctx);
  if (made.ok()) return *made;
  if (data::IsConstraintError(made.error())) {
    // Another first read made it meanwhile.
    auto again = Find(ctx, db, tenant);
    // If the second look fails or finds nothing, the constraint error of the create is what the
    // caller gets, not the error of this look-up.
    if (again.ok() && *again) return *again;
  }
  return Wrap(made.error(), "creating tenant feed config: ");
}

Result<ConfigPtr> Apply(const Context& ctx, const data::Client& db, const Uuid& tenant, const ConfigPatch& p) {
  auto row = GetOrCreate(ctx, db, tenant);
  if (!row.ok()) return row.error();
  // The builder collects only the members present in the patch, so columns the caller did not
  // mention are not part of the update.
  auto up = db.TenantFeedConfig().UpdateOneID((*row)->ID);
  if (p.feeds_enabled) up.SetFeedsEnabled(*p.feeds_enabled);
  if (p.feed_poll_interval_min) {
    // Out-of-range intervals are pulled to the nearest bound instead of being refused: 0 becomes
    // 1, 5000 becomes 1440, 60 stays 60.
    up.SetFeedPollIntervalMin(std::clamp(*p.feed_poll_interval_min, kMinIntervalMin, kMaxIntervalMin));
  }
  if (p.threatfox_enabled) up.SetThreatfoxEnabled(*p.threatfox_enabled);
  if (p.urlhaus_enabled) up.SetUrlhausEnabled(*p.urlhaus_enabled);
  if (p.malwarebazaar_enabled) up.SetMalwarebazaarEnabled(*p.malwarebazaar_enabled);
  if (p.otx_enabled) up.SetOTXEnabled(*p.otx_enabled);
  if (p.taxii_enabled) up.SetTAXIIEnabled(*p.taxii_enabled);
  // Unlike the secrets below, an empty text is stored here as it is. An empty server URL makes
  // ConfigView answer taxii_configured as false.
  if (p.taxii_server_url) up.SetTAXIIServerURL(*p.taxii_server_url);
  if (p.taxii_collection) up.SetTAXIICollection(*p.taxii_collection);
  if (p.taxii_auth_type) up.SetTAXIIAuthType(*p.taxii_auth_type);
  // Secrets are sealed by the data layer as they are written; an empty text
  // clears one.
  auto secret = [&up](const std::optional<std::string>& v, auto set, auto clear) {
    // An absent secret is left alone, so a client that only sees whether a key is set can save
    // other settings without sending the key again.
    if (!v) return;
    if (v->empty()) {
      (up.*clear)();
    } else {
      (up.*set)(*v);
    }
  };
  using B = std::remove_reference_t<decltype(up)>;
  // Each call pairs the setter and the clearer of the same column. The compiler cannot catch a
  // mixed pair, since the setters share one shape and so do the clearers.
  secret(p.threatfox_api_key, &B::SetThreatfoxAPIKey, &B::ClearThreatfoxAPIKey);
  secret(p.urlhaus_api_key, &B::SetUrlhausAPIKey, &B::ClearUrlhausAPIKey);
  secret(p.malwarebazaar_api_key, &B::SetMalwarebazaarAPIKey, &B::ClearMalwarebazaarAPIKey);
  secret(p.alienvault_otx_api_key, &B::SetAlienvaultOTXAPIKey, &B::ClearAlienvaultOTXAPIKey);
  secret(p.taxii_credential, &B::SetTAXIICredential, &B::ClearTAXIICredential);
  return up.Save(ctx);
}

Result<std::vector<Uuid>> EnabledTenants(const Context& ctx, const data::Client& db) {
  auto rows = db.TenantFeedConfig().Query().Where(tfc::FeedsEnabled.EQ(true)).All(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<Uuid> out;
  for (const auto& r : *rows) {
    // The tenant reference is optional on the row; a row without one has nobody to poll for and is
    // left out.
    if (auto t = r->FkTenantFeedConfigTenant()) out.push_back(*t);
  }
  return out;
}

FeedConfig Snapshot(const data::TenantFeedConfig& c) {
  FeedConfig f;
  f.feeds_enabled = c.FeedsEnabled;
  f.threatfox_enabled = c.ThreatfoxEnabled;
  f.urlhaus_enabled = c.UrlhausEnabled;
  f.malwarebazaar_enabled = c.MalwarebazaarEnabled;
  f.otx_enabled = c.OTXEnabled;
  f.threatfox_key = c.ThreatfoxAPIKey;
  f.urlhaus_key = c.UrlhausAPIKey;
  f.malwarebazaar_key = c.MalwarebazaarAPIKey;
  f.otx_key = c.AlienvaultOTXAPIKey;
  f.taxii_enabled = c.TAXIIEnabled;
  f.taxii_server_url = c.TAXIIServerURL;
  f.taxii_collection = c.TAXIICollection;
  f.taxii_auth_type = c.TAXIIAuthType;
  f.taxii_credential = c.TAXIICredential;
  if (c.FeedLastPollAt.is_object()) {
    for (const auto& [k, v] : c.FeedLastPollAt.items()) {
      // Entries that are not text are dropped, because get<std::string> throws on another JSON
      // type. Whether the text is a valid time is checked later, in LastPollFor.
      if (v.is_string()) f.last_poll_at[k] = v.get<std::string>();
    }
  }
  return f;
}

Result<FeedConfig> LoadConfig(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto row = Find(ctx, db, tenant);
  if (!row.ok()) return row.error();
  // A default config stands for a tenant without a row, so this path writes nothing, unlike
  // GetOrCreate.
  if (!*row) return FeedConfig{};
  return Snapshot(**row);
}

Time LastPollFor(const FeedConfig& c, std::string_view feed) {
  auto it = c.last_poll_at.find(std::string(feed));
  if (it == c.last_poll_at.end()) return Time();
  auto t = Time::ParseRFC3339(it->second);
  return t.ok() ? *t : Time();
}

// Takes the raw column rather than a snapshot, so it has to check the object and text types
// itself.
Time LatestPoll(const nlohmann::json& last_poll_at) {
  Time latest;
  if (!last_poll_at.is_object()) return latest;
  for (const auto& [k, v] : last_poll_at.items()) {
    if (!v.is_string()) continue;
    auto t = Time::ParseRFC3339(v.get<std::string>());
    // The first time that parses is taken whatever it is; after that only a later one replaces it.
    // Instants are compared, not texts: 10:00:00+02:00 is 08:00 UTC and loses to 09:00:00Z on the
    // same day, though its text sorts higher.
    if (t.ok() && (latest.IsZero() || t->Sub(latest) > 0)) latest = *t;
  }
  return latest;
}

void SaveLastPoll(const Context& ctx, const data::Client& db, std::string_view feed, const Uuid& tenant) {
  auto row = Find(ctx, db, tenant);
  if (!row.ok()) {
    kvlog::Error("feeds: failed to load tenant feed config",
                 {{"tenant", tenant.String()}, {"feed", std::string(feed)}, {"error", row.error().Message()}});
    return;
  }
  if (!*row) return;
  // Starts from the stored object so the other feeds keep their times. Anything else is replaced
  // by an empty object, since indexing a JSON array or text by a key throws.
  nlohmann::json last = (*row)->FeedLastPollAt.is_object() ? (*row)->FeedLastPollAt : nlohmann::json::object();
  last[std::string(feed)] = NowText();
  Error e = db.TenantFeedConfig().UpdateOneID((*row)->ID).SetFeedLastPollAt(last).Exec(ctx);
  if (e) {
    kvlog::Error("feeds: failed to save last poll time",
                 {{"tenant", tenant.String()}, {"feed", std::string(feed)}, {"error", e.Message()}});
  }
}

}  // namespace nq::feeds
