/*
 * Keeps the actions in a map ordered by name behind a reader-writer lock, so that look-ups can run
 * side by side.
 */
#include "automation/registry.h"

#include <mutex>
#include <stdexcept>

namespace nq::automation {

void Registry::Register(std::shared_ptr<const Action> a) {
  // Copied before the pointer is moved into the map, and still needed for the error text.
  std::string name = a->Name();
  nq::WriterLock lk(mu_);
  if (!actions_.emplace(name, std::move(a)).second) {
    throw std::logic_error("automation: duplicate action registered: " + name);
  }
}

std::shared_ptr<const Action> Registry::Get(std::string_view name) const {
  nq::ReaderLock lk(mu_);
  auto it = actions_.find(name);
  // Returns a shared pointer, so the action stays valid after the lock is released.
  return it == actions_.end() ? nullptr : it->second;
}

std::vector<Registry::Available> Registry::List() const {
  nq::ReaderLock lk(mu_);
  std::vector<Available> out;
  out.reserve(actions_.size());
  for (const auto& [name, a] : actions_) {  // the map keeps byte order
    out.push_back({name, a->Label(), a->Scope() == Scope::kSubject ? "subject" : "node",
                   a->Arg().value_or(ArgSpec{"none", "", false})});
  }
  return out;
}

}  // namespace nq::automation
