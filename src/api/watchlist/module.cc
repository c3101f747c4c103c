// Consortium watch lists: the matcher that tests each node created through
// the API, a create mutation or a peer's share against the active lists of
// the writer's consortia, as the graph's follow-up handler. The lists' routes
// are mounted with the consortium's (api/consortium/bolo_routes.cc).
#include "api/module/module.h"
#include "core/context.h"
#include "core/services.h"
#include "graph/followups.h"
#include "watchlist/matcher.h"

#include <memory>

namespace nq::modules {

Module Watchlist() {
  return {
      .name = "watchlist",
      .folders = {"watchlist"},
      .depends = {"graph", "consortium"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.db) return nullptr;
        auto matcher = std::make_shared<watchlist::Matcher>(*s.db);
        s.watchlist = matcher.get();
        if (s.graph_followups) {
          s.graph_followups->AddHandler(
              [m = matcher.get()](const Context&, const graph::NodeFollowup& f) { m->RunMatchersBackground(f); });
        }
        return matcher;
      },
      // What is still queued is matched before the workers stop, so a node
      // written just before a shutdown is not left unmatched.
      .stop = [](const Services& s) {
        if (s.watchlist && s.graph_followups) s.graph_followups->Drain(Context::Background());
      },
  };
}

}  // namespace nq::modules
