/*
 * Turns posted STIX objects into graph import input, runs the import and records the outcome as
 * one status row. AddObjects drives the work: it sorts the objects into nodes, relationships and
 * rejections, calls the import once, then matches the answer back to its inputs, nodes by STIX id
 * and relationships by list position. The stored row is read back through GetStatus and
 * RecentStatuses, which share StatusResourceFrom, and ToJson gives the result its JSON form.
 */
#include "taxii/intake.h"

#include "data/errors.h"
#include "data/gen/tenant.h"
#include "graph/stix/stix.h"
#include "graph/tlp.h"
#include "taxii/collections.h"
#include "taxii/fields.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace nq::taxii {

namespace ts = data::taxiistatus;

const Error& ErrCollectionReadOnly() {
  static const Error e = NewError(ErrorKind::kForbidden, "collection is read-only");
  return e;
}

const Error& ErrStatusNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "status not found");
  return e;
}

// ordered_json keeps insertion order, so the order of these statements is the key order of the
// answer.
nlohmann::ordered_json ToJson(const StatusResource& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["status"] = s.status;
  if (!s.api_key_id.empty()) j["api_key_id"] = s.api_key_id;
  j["request_timestamp"] = s.request_timestamp;
  j["total_count"] = s.total_count;
  j["success_count"] = s.success_count;
  if (s.successes.is_array() && !s.successes.empty()) j["successes"] = s.successes;
  j["failure_count"] = s.failure_count;
  if (s.failures.is_array() && !s.failures.empty()) j["failures"] = s.failures;
  j["pending_count"] = s.pending_count;
  return j;
}

// A stored list that is not an array, such as null, becomes an empty array here, which ToJson then
// leaves out.
StatusResource StatusResourceFrom(const data::TaxiiStatus& row) {
  StatusResource s;
  s.id = row.ID.String();
  s.status = row.Status;
  s.api_key_id = row.APIKeyID;
  s.request_timestamp = stix::stixTime(row.RequestTimestamp);
  s.total_count = row.TotalCount;
  s.success_count = row.SuccessCount;
  s.successes = row.Successes.is_array() ? row.Successes : nlohmann::json::array();
  s.failure_count = row.FailureCount;
  s.failures = row.Failures.is_array() ? row.Failures : nlohmann::json::array();
  s.pending_count = row.PendingCount;
  return s;
}

// The outer loop walks the references, so the first entry that is the marking id of a known level
// wins, whatever follows. Entries that are not strings are skipped, and a value that is no array,
// such as the null passed for a missing member, gives "white".
std::string TLPFromMarkings(const nlohmann::json& refs) {
  if (!refs.is_array()) return "white";
  for (const auto& r : refs) {
    if (!r.is_string()) continue;
    for (const std::string& level : graph::TLPLevels()) {
      if (stix::TLPMarkingRef(level) == r.get<std::string>()) return level;
    }
  }
  return "white";
}

namespace {

// Copies a fixed set of members and drops the rest of the object. Empty text and a confidence of 0
// or less are left out, so a missing key covers both absent and unusable input.
nlohmann::json FlattenSTIXProps(const nlohmann::json& obj) {
  nlohmann::json props = nlohmann::json::object();
  for (const char* key : {"name", "description", "pattern", "pattern_type", "valid_from"}) {
    std::string v = TextOf(obj, key);
    if (!v.empty()) props[key] = std::move(v);
  }
  std::string id = TextOf(obj, "id");
  if (!id.empty()) props["stix_id"] = std::move(id);
  const int64_t c = ConfidenceOf(obj);
  if (c > 0) props["confidence"] = c;
  return props;
}

// STIX names use hyphens where the names handed to the graph use underscores: "threat-actor"
// becomes "threat_actor".
std::string Underscored(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// The index and text of the import's "relationship[N]: text" errors.
std::map<size_t, std::string> RelationshipErrors(const std::vector<std::string>& errors) {
  std::map<size_t, std::string> out;
  constexpr std::string_view kPrefix = "relationship[";
  for (const std::string& e : errors) {
    if (e.rfind(kPrefix, 0) != 0) continue;
    const size_t close = e.find("]: ", kPrefix.size());
    if (close == std::string::npos) continue;
    size_t i = 0;
    auto [p, ec] = std::from_chars(e.data() + kPrefix.size(), e.data() + close, i);
    // The number must fill the brackets: "relationship[2]: no such node" gives index 2 and "no
    // such node", while "relationship[2x]: no such node" is passed over. emplace keeps the first
    // text when an index comes twice.
    if (ec != std::errc() || p != e.data() + close) continue;
    out.emplace(i, e.substr(close + 3));
  }
  return out;
}

}  // namespace

// The match is exact and on the hyphenated form, so it has to run before Underscored.
// "relationship" and "marking-definition" are absent from the table; AddObjects deals with them
// before asking.
bool AcceptedType(std::string_view type) {
  static constexpr std::string_view kAccepted[] = {"indicator", "malware",        "threat-actor",  "intrusion-set",
                                                    "campaign",  "attack-pattern", "tool",          "identity",
                                                    "infrastructure", "vulnerability", "observed-data"};
  return std::find(std::begin(kAccepted), std::end(kAccepted), type) != std::end(kAccepted);
}

// An indicator whose pattern can be parsed becomes a node of the parsed type holding the plain
// value. Any other object, an indicator with an unparsed pattern included, takes the generic path:
// its type underscored, its properties flattened.
graph::STIXNodeInput STIXObjectToNode(const std::string& type, const std::string& id, const nlohmann::json& obj) {
  graph::STIXNodeInput in;
  in.stix_id = id;
  auto refs = obj.find("object_marking_refs");
  in.tlp = TLPFromMarkings(refs != obj.end() ? *refs : nlohmann::json());
  if (type == "indicator") {
    stix::ParsedPattern p = stix::ParseIndicatorPattern(TextOf(obj, "pattern"));
    if (p.ok) {
      in.type_name = p.node_type;
      nlohmann::json props = nlohmann::json::object();
      props["value"] = p.value;
      props["stix_id"] = id;
      props[p.node_type == "hbi" ? "hash_type" : "indicator_type"] = p.indicator_type;
      const int64_t c = ConfidenceOf(obj);
      if (c > 0) props["confidence"] = c;
      in.properties = std::move(props);
      return in;
    }
  }
  in.type_name = Underscored(type);
  in.properties = FlattenSTIXProps(obj);
  return in;
}

Result<data::TaxiiStatusPtr> AddObjects(const Context& ctx, const data::Client& db, const std::string& api_key_id,
                                        std::string_view collection_id, const std::vector<nlohmann::json>& objects,
                                        const Uuid& actor, const Uuid& tenant, graph::FollowupQueue* followups) {
  auto col = FindCollection(collection_id);
  if (!col) return ErrCollectionNotFound();
  if (!col->can_write) return ErrCollectionReadOnly();

  std::vector<graph::STIXNodeInput> nodes;
  std::vector<graph::STIXRelInput> rels;
  nlohmann::json successes = nlohmann::json::array();
  nlohmann::json failures = nlohmann::json::array();
  for (const nlohmann::json& obj : objects) {
    const std::string type = TextOf(obj, "type");
    const std::string id = TextOf(obj, "id");
    // Skipped objects land in neither list but stay in total_count: five objects with one marking
    // definition, one unsupported type and three stored ones give total 5, success 3, failure 1.
    if (type.empty() || type == "marking-definition") continue;
    if (type == "relationship") {
      graph::STIXRelInput r;
      r.stix_id = id;
      r.type_name = Underscored(TextOf(obj, "relationship_type"));
      r.source_ref = TextOf(obj, "source_ref");
      r.target_ref = TextOf(obj, "target_ref");
      rels.push_back(std::move(r));
    } else if (AcceptedType(type)) {
      nodes.push_back(STIXObjectToNode(type, id, obj));
    } else {
      failures.push_back({{"id", id}, {"message", "unsupported STIX type: " + type}});
    }
  }

  graph::STIXImportResult made = graph::BulkImportSTIX(ctx, db, nodes, rels, graph::ImportTarget{actor, tenant, followups});
  // The import hands back a result rather than an error, so a cancelled or expired context is
  // looked for here; the request then ends without a status row.
  if (Error e = ctx.Err()) return e;
  // One time stamp for the request: every success's version and the row's request time.
  const Time received = Time::Now();
  const std::string version = stix::stixTime(received);
  for (const graph::STIXNodeInput& n : nodes) {
    if (made.node_of_stix_id.count(n.stix_id)) {
      successes.push_back({{"id", n.stix_id}, {"version", version}});
    } else {
      failures.push_back({{"id", n.stix_id}, {"message", "node create failed"}});
    }
  }
  // A relationship whose edge was not made is a failure with the import's text.
  const std::map<size_t, std::string> rel_errors = RelationshipErrors(made.result.errors);
  // i is the position in rels, the same number the import writes in its "relationship[N]" texts,
  // so rels must not be reordered after the import.
  for (size_t i = 0; i < rels.size(); ++i) {
    auto err = rel_errors.find(i);
    if (err == rel_errors.end()) {
      successes.push_back({{"id", rels[i].stix_id}, {"version", version}});
    } else {
      failures.push_back({{"id", rels[i].stix_id}, {"message", err->second}});
    }
  }

  // The status is "complete" even when objects failed; a client learns of failures from the counts
  // and the list.
  auto b = db.TaxiiStatus()
               .Create()
               .SetStatus("complete")
               .SetTotalCount(static_cast<int64_t>(objects.size()))
               .SetSuccessCount(static_cast<int64_t>(successes.size()))
               .SetFailureCount(static_cast<int64_t>(failures.size()))
               .SetPendingCount(0)
               .SetRequestTimestamp(received)
               .SetSuccesses(successes)
               .SetFailures(failures)
               .SetTenantID(tenant);
  if (!api_key_id.empty()) b.SetAPIKeyID(api_key_id);
  return b.Save(ctx);
}

Result<StatusResource> GetStatus(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  // Id and tenant are matched in one query, so another tenant's row looks the same as a missing
  // one. Errors other than not-found are passed on.
  auto row = db.TaxiiStatus().Query().Where({ts::ID.EQ(id), ts::Tenant.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrStatusNotFound();
    return row.error();
  }
  return StatusResourceFrom(**row);
}

Result<std::vector<StatusResource>> RecentStatuses(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                   int limit) {
  // The id as second sort key fixes the order of rows with the same creation time.
  auto rows = db.TaxiiStatus()
                  .Query()
                  .Where({ts::Tenant.HasWith({data::tenant::ID(tenant)})})
                  .Order(ts::CreatedAt.Desc())
                  .Order(ts::ID.Desc())
                  .Limit(limit)
                  .All(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<StatusResource> out;
  for (const auto& r : *rows) out.push_back(StatusResourceFrom(*r));
  return out;
}

}  // namespace nq::taxii
