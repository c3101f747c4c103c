/*
 * Expands routes/module_list.inc twice through NQ_MODULE, first into declarations of the module
 * functions and then into calls that fill the list in the same order.
 */
#include "routes/module_list.h"

namespace nq::modules {
#define NQ_MODULE(fn) Module fn();
#include "routes/module_list.inc"
#undef NQ_MODULE
}  // namespace nq::modules

namespace nq::routes {

std::vector<modules::Module> Modules() {
  std::vector<modules::Module> list;
#define NQ_MODULE(fn) list.push_back(modules::fn());
#include "routes/module_list.inc"
#undef NQ_MODULE
  return list;
}

data::migrate::Options KeptState(const std::vector<modules::Module>& list) {
  data::migrate::Options out;
  for (const auto& m : list) {
    // A module may leave this callback unset; it then adds nothing to the merged options.
    if (!m.kept_state) continue;
    const data::migrate::Options& o = m.kept_state();
    out.kept.insert(out.kept.end(), o.kept.begin(), o.kept.end());
    out.postgres_kept.insert(out.postgres_kept.end(), o.postgres_kept.begin(), o.postgres_kept.end());
  }
  return out;
}

}  // namespace nq::routes
