// Who sees which nodes and edges: a caller sees what its own tenant owns, and
// what other tenants shared into a consortium in which the caller's tenant is
// an active member, as far as the caller's TLP clearance reaches. The filters
// are query predicates, built fresh for each query.
#pragma once

#include "core/uuid.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"

#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// The caller's side of the visibility rule.
struct Viewer {
  Uuid tenant;
  std::vector<Uuid> consortia;  // active memberships of the tenant
  std::string clearance;        // the user's TLP
};

// Own nodes at every level; shared nodes of the caller's consortia at an
// admitted level. Says nothing about archived rows.
data::graphnode::Pred NodeAccessPredicate(const Viewer& v);
// Own edges; edges shared into the caller's consortia at an admitted level;
// and, once the tenant is in any consortium, edges whose two ends are both
// visible nodes.
data::graphedge::Pred EdgeAccessPredicate(const Viewer& v);

// Free-text search: semantic label, note or type name containing the text
// (ignoring case), or the properties' JSON text containing it (keys included).
// % and _ typed by the user match only themselves. Blank text adds nothing.
data::graphnode::Pred SearchPredicate(std::string_view text);

// Escapes backslash, % and _ for a LIKE pattern with backslash as escape.
std::string EscapeLike(std::string_view text);

// A condition that always holds.
data::graphnode::Pred AnyNode();

}  // namespace nq::graph
