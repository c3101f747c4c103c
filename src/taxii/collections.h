// The read side of the TAXII 2.1 server: one collection per detection rule
// engine plus "indicators", and the pages of STIX indicator objects built
// from a tenant's detection and indicator nodes at request time. Nothing is
// stored; pages are read by node-id cursor in database batches, with one item
// of look-ahead deciding `more`, and each object is written to the answer's
// text as its row is read.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"
#include "graph/stix/stix.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::taxii {

inline constexpr const char* kTaxiiMediaType = "application/taxii+json;version=2.1";
inline constexpr const char* kStixMediaType = "application/stix+json;version=2.1";
inline constexpr const char* kIndicatorsCollection = "indicators";

struct Collection {
  std::string id;
  std::string title;
  std::string description;  // left out of the JSON when empty
  bool can_read = true;
  bool can_write = false;
  std::vector<std::string> media_types;
};
nlohmann::ordered_json ToJson(const Collection& c);

// The detection rule engines, in ascending byte order.
const std::vector<std::string>& Engines();

// The engine collections sorted by id, then "indicators".
std::vector<Collection> Collections();
std::optional<Collection> FindCollection(std::string_view id);

struct ObjectQuery {
  Uuid tenant_id;
  Time added_after;  // zero: no condition; else created strictly later
  std::vector<std::string> types;
  std::vector<std::string> ids;
  int64_t min_confidence = 0;  // 0 or less: no condition
  int64_t limit = 0;
  std::string next;
};

// Identities compared with Error::Is.
const Error& ErrCollectionNotFound();
const Error& ErrMalformedCursor();

// Node reads per batch.
inline constexpr int kNodeBatch = 500;

// The page size a requested limit gives: 100 below 1, at most 1000.
int64_t PageSize(int64_t limit);

// The page of objects as the envelope's JSON text, and the page's manifest
// as its JSON text (both as DumpJsonAsIs writes the records of
// graph/stix/stix.h: the envelope's objects in page order followed by the TLP
// marking definitions they refer to, each level once in the order first
// referenced). `clearance` is the caller's TLP level; empty: every level.
Result<std::string> ListObjects(const Context& ctx, const data::Client& db, std::string_view clearance,
                                std::string_view collection_id, const ObjectQuery& q);
Result<std::string> Manifest(const Context& ctx, const data::Client& db, std::string_view clearance,
                             std::string_view collection_id, const ObjectQuery& q);

}  // namespace nq::taxii
