// What a node creation hands on to other features once the node is stored:
// automatic enrichment and the watch-list matchers. Neither feature is part of
// this build yet, so the hand-offs do nothing; they mark the places where the
// node store and the create route call them.
#pragma once

#include "core/uuid.h"

namespace nq::graph {

inline void AutoEnrichOnCreate(const Uuid& /*tenant*/, const Uuid& /*actor*/, const Uuid& /*node*/) {}
inline void RunMatchersBackground(const Uuid& /*node*/, const Uuid& /*tenant*/) {}

}  // namespace nq::graph
