// The cost meter of one execution and the record sizes it counts.
#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "nqql/exec_internal.h"

namespace nq::nqql::detail {

namespace {

// A JSON value's heap: the tree walked without recursion (stored values
// nest as deep as the writer let them).
size_t JsonBytes(const nlohmann::json& root) {
  size_t total = 0;
  // Holds pointers into root, which must stay unchanged during the walk. The order of visits does
  // not matter, since only the sum is kept.
  std::vector<const nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    total += sizeof(nlohmann::json);
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += 48 + it.key().size();  // the map's node and its key
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& x : *v) todo.push_back(&x);
    } else if (v->is_string()) {
      total += v->get_ref<const std::string&>().size();
    }
  }
  return total;
}

}  // namespace

// One row more than the budget has left, so that a read which goes over it is noticed by Take:
// with a maximum of 100 and 97 rows counted this gives 4, and reading all 4 makes 101. With
// nothing left it is still 1.
int Meter::ReadLimit() const {
  const size_t left = b_.max_visited > rows_ ? b_.max_visited - rows_ : 0;
  return left >= INT_MAX ? INT_MAX : static_cast<int>(left + 1);
}

// Adds before it compares, so the totals stay raised after a refusal. Reaching a bound exactly
// passes; one more fails.
Error Meter::Take(size_t rows, size_t bytes) {
  rows_ += rows;
  bytes_ += bytes;
  if (rows_ > b_.max_visited) {
    return Error(std::make_shared<BoundError>(fmt::format(
        "query reads more than {} nodes and edges \u2014 narrow it with a tighter filter, a smaller depth or fewer "
        "hops",
        b_.max_visited)));
  }
  if (bytes_ > b_.max_bytes) {
    // The bound is shown in MiB rounded up: 1.5 MiB gives 1 + 1 = 2.
    return Error(std::make_shared<BoundError>(fmt::format(
        "query needs more than {} MiB of memory \u2014 narrow it with a tighter filter, a smaller depth or fewer "
        "hops",
        b_.max_bytes / (size_t{1} << 20) + (b_.max_bytes % (size_t{1} << 20) != 0))));
  }
  return {};
}

// An estimate: strings count by their length, not by the capacity they hold.
size_t ApproxBytes(const data::GraphNode& n) {
  return sizeof(data::GraphNode) + 2 * sizeof(void*) + n.TLP.size() + n.Status.size() + n.Namespace.size() +
         n.Note.size() + n.TypeName.size() + n.SemanticLabel.size() + JsonBytes(n.Properties) + JsonBytes(n.Labels);
}

size_t ApproxBytes(const data::GraphEdge& e) {
  size_t out = sizeof(data::GraphEdge) + 2 * sizeof(void*) + e.TLP.size() + e.Status.size() + e.Namespace.size() +
               e.Note.size() + e.TypeName.size() + e.Confidence.size() + e.SourceType.size() +
               e.SemanticLabel.size() + JsonBytes(e.Properties);
  // End nodes loaded with the edge count in full for each edge, even when several edges share one
  // node.
  if (e.Edges.FromNode) out += ApproxBytes(*e.Edges.FromNode);
  if (e.Edges.ToNode) out += ApproxBytes(*e.Edges.ToNode);
  return out;
}

}  // namespace nq::nqql::detail
