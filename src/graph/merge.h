// Folding one cluster node of a tenant into another, undoing it from the
// record the merge leaves on the folded cluster, and the overlap of two
// clusters' indicator sets.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace nq::graph {

// "cannot merge a cluster into itself"
const Error& ErrCannotMergeSelf();
// "cluster is archived"
const Error& ErrClusterArchived();
// "cluster has no merge to undo"
const Error& ErrNoMergeToUndo();

struct MergeResult {
  Uuid source_id;
  Uuid target_id;
  int64_t retargeted = 0;
  int64_t deleted_dup = 0;
  int64_t deleted_self = 0;
  int64_t restored = 0;  // left out of the JSON when 0
};
nlohmann::ordered_json ToJSON(const MergeResult& r);

// Moves every edge of the source onto the target (dropping duplicates and
// self-loops), archives the source and stores what was done under its
// property "merge". One transaction; the conditional archive of the source
// lets only one of two concurrent merges of it pass.
Result<MergeResult> MergeClusters(const Context& ctx, const data::Client& db, const Uuid& actor, const Uuid& tenant,
                                  const Uuid& source, const Uuid& target);
// Replays the merge record of an archived source backwards and unarchives it.
Result<MergeResult> UnmergeCluster(const Context& ctx, const data::Client& db, const Uuid& actor,
                                   const Uuid& tenant, const Uuid& source);

struct OverlapResult {
  Uuid a_id;
  Uuid b_id;
  int64_t a_count = 0;
  int64_t b_count = 0;
  int64_t shared = 0;
  int64_t total_unique = 0;
  double overlap_pct = 0;
  bool a_archived = false;
  bool b_archived = false;
};
nlohmann::ordered_json ToJSON(const OverlapResult& r);

// The Jaccard index (as a percentage) of the sets of nodes that "forms" each
// of the two clusters.
Result<OverlapResult> ClusterOverlap(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& a,
                                     const Uuid& b);

}  // namespace nq::graph
