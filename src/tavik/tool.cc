/*
 * Keeps tools in a map by name under a reader/writer lock: registration takes it exclusively,
 * lookups share it. A lookup hands out a shared pointer, so the tool outlives the lock. The
 * authorisation check uses the same lookup and turns a refusal into an error carrying the user's
 * id and roles.
 */
#include "tavik/tool.h"

#include "tavik/llm.h"

#include <fmt/format.h>

#include <stdexcept>

namespace nq::tavik::tool {

std::string AuthzFailure::Message() const {
  return fmt::format("authz: user {} (roles {}) cannot invoke tool {}", Quote(user_id), llm::ListText(user_roles),
                     Quote(tool_name));
}

void Registry::Register(std::shared_ptr<const Tool> t) {
  // Read before locking, so the tool's own code does not run under the lock; `t` must not be null.
  std::string name = t->Name();
  WriterLock lk(mu_);
  if (tools_.count(name)) throw std::logic_error(fmt::format("tavik/tool: tool {} already registered", Quote(name)));
  tools_.emplace(std::move(name), std::move(t));
}

Result<std::shared_ptr<const Tool>> Registry::Get(std::string_view name) const {
  ReaderLock lk(mu_);
  if (auto it = tools_.find(name); it != tools_.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [n, _] : tools_) names.push_back(n);
  return Errorf(ErrorKind::kInvalidInput, "tool: no tool {} registered (have: {})", Quote(name), llm::ListText(names));
}

bool Registry::Has(std::string_view name) const {
  ReaderLock lk(mu_);
  return tools_.find(name) != tools_.end();
}

std::vector<std::string> Registry::Names() const {
  ReaderLock lk(mu_);
  std::vector<std::string> names;
  for (const auto& [n, _] : tools_) names.push_back(n);
  return names;
}

Error Registry::PreflightAuthz(const Context& ctx, const std::vector<std::string>& names, const User& user) const {
  // Get locks per name, so CanInvoke runs unlocked. The first failure ends the check; an empty
  // list passes.
  for (const auto& name : names) {
    auto t = Get(name);
    if (!t) return t.error();
    if (!(*t)->CanInvoke(ctx, user)) {
      return Error(std::make_shared<AuthzFailure>(name, user.id, user.roles));
    }
  }
  return Error();
}

}  // namespace nq::tavik::tool
