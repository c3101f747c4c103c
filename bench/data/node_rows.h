// The graph-node rows the data-layer benchmark writes and reads, and the
// plain record that hand-written code decodes them into. The hand-written
// side writes the same columns with the same values as the data layer (the
// given ones plus the declared defaults) and reads the same columns back.
#pragma once

#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nq::bench {

// What a new node is made of; everything else comes from defaults.
struct NodeInput {
  std::string type_name;
  nlohmann::json properties;
  Uuid org;
};

// A node as the hand-written code reads it back: every field column.
struct RawNode {
  Uuid id;
  Time created_at, updated_at;
  std::string tlp;
  std::optional<std::string> status;
  bool archived = false;
  std::optional<std::string> ns, note;
  std::string type_name;
  nlohmann::json properties;
  std::optional<Time> first_observed, last_observed;
  nlohmann::json labels;
  std::optional<std::string> semantic_label;
  std::string verdict;
  bool draft = false;
  std::string source_system;
};

// The field columns of graph_nodes in declaration order (what a read selects).
inline constexpr const char* kNodeColumns =
    "id, created_at, updated_at, tlp, status, archived, namespace, note, type_name, properties, "
    "first_observed, last_observed, labels, semantic_label, verdict, draft, source_system";
inline constexpr int kNodeColumnCount = 17;

// The columns of a new node: the given values and every declared default.
inline constexpr const char* kInsertColumns =
    "id, created_at, updated_at, tlp, archived, type_name, properties, verdict, draft, source_system, graph_node_org";
inline constexpr int kInsertColumnCount = 11;

// The filtered read both sides run.
inline constexpr int kLatestLimit = 50;

// The rows of one bulk create, and of each read database.
inline constexpr size_t kBulkRows = 10000;

// The inputs of `n` nodes spread over `orgs` and five type names, so that each
// (type, org) pair holds n / (5 * orgs) of them.
std::vector<NodeInput> MakeInputs(size_t n, const std::vector<Uuid>& orgs, size_t salt = 0);
const std::vector<std::string>& TypeNames();

// Placeholder list "(?, ?, ...), (...)" of `rows` rows, or "($1, ...), ..."
// numbered for PostgreSQL.
std::string ValuesList(size_t rows, int columns, bool numbered);

// Benchmarks stop at the first failure: a figure from a broken run is worse
// than none.
[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace nq::bench
