// The automation registry: the actions of this installation by name. Start-up
// fills it once (RegisterBuiltinActions) before any request; afterwards it is
// only read, by any number of threads.
#pragma once

#include "core/mutex.h"
#include "automation/action.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nq {
struct Services;
}

namespace nq::automation {

class Registry {
 public:
  // Adds `a` under its name. A second action of a name already registered is
  // broken wiring: throws std::logic_error "automation: duplicate action
  // registered: <name>".
  void Register(std::shared_ptr<const Action> a);
  // The action registered under exactly `name`; null when none is.
  std::shared_ptr<const Action> Get(std::string_view name) const;

  struct Available {
    std::string name, label, scope;  // scope: "node" or "subject"
    ArgSpec arg;                     // kind "none" for an action without one
  };
  // Every action, by name in byte order.
  std::vector<Available> List() const;

 private:
  mutable nq::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Action>, std::less<>> actions_ GUARDED_BY(mu_);
};

// Registers the actions this build can perform, with the services they use.
void RegisterBuiltinActions(Registry& r, const Services& s);

}  // namespace nq::automation
