/*
 * Orders modules by their declared dependencies: it first refuses duplicate and unknown names,
 * then repeatedly places the first module whose dependencies are all built. The result points into
 * the caller's `list`, which must outlive it and not be resized meanwhile.
 */
#include "routes/module_order.h"

#include <set>
#include <string>

namespace nq::routes {

Result<std::vector<const modules::Module*>> BuildOrder(const std::vector<modules::Module>& list) {
  std::set<std::string> names;
  for (const auto& m : list) {
    if (!names.insert(m.name).second) return NewError(ErrorKind::kInternal, "module \"" + m.name + "\" is declared twice");
  }
  // Checked up front, since a module with an unknown dependency would never become ready and would
  // be reported as a cycle.
  for (const auto& m : list) {
    for (const auto& d : m.depends) {
      if (!names.contains(d)) {
        return NewError(ErrorKind::kInternal, "module \"" + m.name + "\" depends on \"" + d + "\", which is not in the module list");
      }
    }
  }
  std::vector<const modules::Module*> order;
  std::set<std::string> built;
  std::vector<bool> placed(list.size(), false);
  while (order.size() < list.size()) {
    bool progressed = false;
    // With A needing C, then B and C in the list, the passes place B, C, A.
    for (size_t i = 0; i < list.size(); ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (const auto& d : list[i].depends) ready = ready && built.contains(d);
      if (!ready) continue;
      placed[i] = true;
      built.insert(list[i].name);
      order.push_back(&list[i]);
      progressed = true;
      break;  // the first ready module in list order goes next
    }
    // A pass that places nothing would repeat forever; a module that depends on itself also ends
    // here.
    if (!progressed) {
      std::string rest;
      for (size_t i = 0; i < list.size(); ++i) {
        if (!placed[i]) rest += (rest.empty() ? "" : ", ") + list[i].name;
      }
      return NewError(ErrorKind::kInternal, "the module dependencies form a cycle among: " + rest);
    }
  }
  return order;
}

}  // namespace nq::routes
