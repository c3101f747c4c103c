// The community schema catalog of the federation broker, as a subscribing
// installation pulls it: the delta feed of catalog entries, the canonical form
// that the broker's notary key signs, the rules by which a verified entry
// changes the community schema table, and the cursor kept on the primary
// tenant. One installation, the catalog publisher, feeds the catalog instead
// (publish.h) and pulls nothing.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
}
namespace nq::net {
class HttpClient;
}
namespace nq::federation {
class InstanceIdentity;
}

namespace nq::schemacatalog {

// One element of the broker's delta feed.
struct CatalogEntry {
  int64_t tx_id = 0;
  std::string catalog_id;
  int64_t revision = 0;
  std::string name;
  std::string description;
  std::string type_definitions;  // JSON text, signed exactly as delivered
  bool withdrawn = false;
  std::string signature;  // standard base64 of the notary's Ed25519 signature
  std::string created_at;
};

// Reads an entry of the feed; missing members keep their empty values.
Result<CatalogEntry> EntryFromJson(const nlohmann::json& j);
// The `schemas` of a delta answer, in their order.
Result<std::vector<CatalogEntry>> ParseDelta(const std::string& body);

// "this install is not the catalog publisher"; compared by identity.
const Error& ErrNotCatalogPublisher();

// The primary tenant's id as text, from the installation's identity.
Result<std::string> PrimaryTenantID(const federation::InstanceIdentity* identity);

// The text the notary signs: catalog id, revision, name, description, type
// definitions and withdrawn ("1" or "0"), joined by "|", nothing escaped.
std::string CanonicalBytes(const CatalogEntry& e);

// The entry's type definitions as an object: empty for an empty text, JSON
// null or {}; otherwise a document that parses and validates.
Result<nlohmann::json> DecodeTypeDefs(const std::string& text);

struct Applied {
  bool applied = false;
  bool withdrawn = false;
};

// Applies one verified entry with its decoded definitions to the table.
Result<Applied> Apply(const Context& ctx, const data::Client& db, const nlohmann::json& defs, const CatalogEntry& e);

struct PassResult {
  int applied = 0;
  int withdrawn = 0;
  int skipped = 0;
  int64_t last_tx = 0;
  Error error;
};

// Pulls the catalog: one page of the delta feed after the primary tenant's
// cursor, each entry checked against the broker's notary key and applied.
// Holds the notary key once fetched, for the life of the object.
class Syncer {
 public:
  // `log` takes the "[schemacatalog]" lines; by default they go to standard
  // error with date and time.
  Syncer(const data::Client& db, const net::HttpClient& http, std::function<void(std::string_view)> log = {});

  PassResult RunOnce(const Context& ctx, const std::string& broker_url, const Uuid& tenant_id);

 private:
  // The notary key (32 raw bytes): the cached one unless `refresh`;
  // `fetched` tells whether the broker was asked.
  Result<std::string> NotaryKey(const std::string& broker_url, bool refresh, bool* fetched) EXCLUDES(mu_);
  void StampSync(const Context& ctx, int64_t tx, const Uuid& tenant_id) const;
  void Log(const std::string& line) const;

  const data::Client& db_;
  const net::HttpClient& http_;
  std::function<void(std::string_view)> log_;
  Mutex mu_;
  std::string notary_key_ GUARDED_BY(mu_);
};

}  // namespace nq::schemacatalog
