// Runs a table of edge checks: the message each gives, and that every refusal
// stays recognisable as the edge constraint sentinel.
#pragma once

#include "graph/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::graph {

struct EdgeCase {
  std::string edge, from, to, want;  // want empty: allowed
};

template <class Check>
void ExpectEdgeCases(const std::vector<EdgeCase>& cases, Check&& check) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge + " " + c.from + " -> " + c.to);
    Error e = check(c.edge, c.from, c.to);
    EXPECT_EQ(e.Message(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(e.Is(ErrEdgeConstraint()));
    }
  }
}

}  // namespace nq::graph
