// Feeding the federation's community schema catalog, on the one installation
// that maintains it (the catalog publisher): a published or unpublished row
// goes to the broker as the next revision of its catalog id, signed in the
// primary tenant's name, and becomes a catalog row.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace nq::data {
class Client;
class CommunityGraphSchema;
}  // namespace nq::data
namespace nq::net {
class HttpClient;
}
namespace nq::fedcrypto {
class Ed25519Key;
}

namespace nq::schemacatalog {

// The catalog id of a schema name: the built-in template's id for its exact
// name, else the name's ASCII letters (lower case) and digits; may be empty.
std::string CatalogIDForName(const std::string& name);

// What a publish needs besides the row: the broker, the client to reach it,
// and the installation's signing key and primary tenant id.
struct Publisher {
  const data::Client* db = nullptr;
  const net::HttpClient* http = nullptr;
  std::string broker_url;  // empty: no broker
  std::string tenant_id;
  std::shared_ptr<const fedcrypto::Ed25519Key> signing_key;
};

// Sends one revision to the broker's catalog (signed POST
// /catalog/schemas/ingest). A refusal of this installation as the publisher
// (403, 503) is ErrNotCatalogPublisher.
Error Send(const Context& ctx, const Publisher& p, const std::string& catalog_id, int64_t revision,
           const std::string& name, const std::string& description, const nlohmann::json& type_definitions,
           bool withdrawn);

// Sends `row` as its next revision, published or withdrawn, and stores it as
// a catalog row at that revision; the updated row.
Result<std::shared_ptr<data::CommunityGraphSchema>> PublishRow(const Context& ctx, const Publisher& p,
                                                               const data::CommunityGraphSchema* row,
                                                               bool withdrawn);

}  // namespace nq::schemacatalog
