// The write side of the TAXII 2.1 server: the objects posted to the one
// writable collection become nodes and edges of the caller's tenant through
// the graph's STIX import, and the outcome is kept as a status row, written
// once in its final state and read back by its id.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/taxii_status.h"
#include "graph/import.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace nq::taxii {

const Error& ErrCollectionReadOnly();
const Error& ErrStatusNotFound();

// The TAXII status resource. JSON keys in this order: id, status, api_key_id
// (left out when empty), request_timestamp, total_count, success_count,
// successes (left out when empty), failure_count, failures (left out when
// empty), pending_count.
struct StatusResource {
  std::string id;
  std::string status;
  std::string api_key_id;
  std::string request_timestamp;
  int64_t total_count = 0;
  int64_t success_count = 0;
  nlohmann::json successes = nlohmann::json::array();
  int64_t failure_count = 0;
  nlohmann::json failures = nlohmann::json::array();
  int64_t pending_count = 0;
};
nlohmann::ordered_json ToJson(const StatusResource& s);
StatusResource StatusResourceFrom(const data::TaxiiStatus& row);

// The TLP level of an object's `object_marking_refs`: the first standard TLP
// marking id of the list, else "white".
std::string TLPFromMarkings(const nlohmann::json& refs);

// The node input of one object of an accepted type.
graph::STIXNodeInput STIXObjectToNode(const std::string& type, const std::string& id, const nlohmann::json& obj);

// Whether objects of this STIX type become nodes.
bool AcceptedType(std::string_view type);

// Adds the objects to the collection `collection_id` as the user `actor` of
// `tenant`; `api_key_id` may be empty. The stored status row.
// `followups` hands the new nodes to the graph's follow-up work (may be null).
Result<data::TaxiiStatusPtr> AddObjects(const Context& ctx, const data::Client& db, const std::string& api_key_id,
                                        std::string_view collection_id, const std::vector<nlohmann::json>& objects,
                                        const Uuid& actor, const Uuid& tenant,
                                        graph::FollowupQueue* followups = nullptr);

// The tenant's status row of that id; ErrStatusNotFound for no such row
// (another tenant's included).
Result<StatusResource> GetStatus(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id);

// The tenant's latest status rows, newest first.
Result<std::vector<StatusResource>> RecentStatuses(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                   int limit);

}  // namespace nq::taxii
