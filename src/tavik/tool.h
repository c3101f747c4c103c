// Model tools: what a tool is, what a call is told about its run, the caller
// of a run, and the registry of tools by name with its authorisation check.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::tavik::tool {

struct User {
  std::string id;
  std::string tenant_id;
  std::vector<std::string> roles;
  std::any app_context;  // passed through untouched
};

struct RunContext {
  std::string run_id;
  std::string skill_name;
  std::string skill_version;
  std::string tenant_id;
  std::string user_id;
  std::string provider;
  std::string resolved_model;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual bool CanInvoke(const Context& ctx, const User& user) const = 0;
  virtual std::string Description() const = 0;
  // `args` is the model's arguments text, unchanged; the result is raw JSON.
  // An error ends the run: a problem the model may correct belongs in the result.
  virtual Result<std::string> Invoke(const Context& ctx, const RunContext& rc, std::string_view args) const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Schema() const = 0;
};

// A tool refused to a user.
class AuthzFailure : public ErrorBase {
 public:
  AuthzFailure(std::string tool, std::string user, std::vector<std::string> roles)
      : tool_name(std::move(tool)), user_id(std::move(user)), user_roles(std::move(roles)) {}
  std::string Message() const override;
  ErrorKind Kind() const override { return ErrorKind::kForbidden; }

  std::string tool_name;
  std::string user_id;
  std::vector<std::string> user_roles;
};

class Registry {
 public:
  // Throws std::logic_error for a name already present (a wiring fault).
  void Register(std::shared_ptr<const Tool> t) EXCLUDES(mu_);
  Result<std::shared_ptr<const Tool>> Get(std::string_view name) const EXCLUDES(mu_);
  bool Has(std::string_view name) const EXCLUDES(mu_);
  std::vector<std::string> Names() const EXCLUDES(mu_);
  // Every named tool must exist and accept `user`, checked in the given order.
  Error PreflightAuthz(const Context& ctx, const std::vector<std::string>& names, const User& user) const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_ GUARDED_BY(mu_);
};

}  // namespace nq::tavik::tool
