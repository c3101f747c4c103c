#include "cmd/bootstrap_hooks.h"

#include "audit/writer.h"
#include "core/querytiming.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/intercept.h"

#include <chrono>

namespace nq::cmd {

void RegisterDatabaseHooks(const data::Client& db, audit::Writer* audit, const std::string& slow_query_ms) {
  data::intercept::HideDrafts(db);

  querytiming::SetThreshold(querytiming::ThresholdFrom(slow_query_ms.c_str()));
  db.Intercept({data::InterceptFunc([](data::Querier next) -> data::Querier {
    return [next](const Context& ctx, data::QueryBase& q) -> Result<std::any> {
      auto start = std::chrono::steady_clock::now();
      auto r = next(ctx, q);
      querytiming::RecordQuery(ctx, q.Desc().name, std::chrono::steady_clock::now() - start);
      return r;
    };
  })});
  db.Use({data::AfterHook([](const Context& ctx, data::Mutation& m, Error err) {
    querytiming::RecordMutation(ctx, m.Type(), data::OpString(m.Op()), std::chrono::steady_clock::now() - m.Started());
    return err;
  })});
  if (audit) audit::Install(db, *audit);
}

}  // namespace nq::cmd
