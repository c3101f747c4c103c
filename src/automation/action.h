// An automation action: one named operation applied to what a caller
// selected, a set of graph nodes, an insight, or both. The query route, insight
// compose and watch lists start actions by name through the registry.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <optional>
#include <string>
#include <vector>

namespace nq::automation {

// How an action is applied: once per node of the subject, or once for the
// whole subject (which must then carry an insight).
enum class Scope : int { kNode = 0, kSubject = 1 };

// What an action acts on.
struct Subject {
  std::vector<Uuid> NodeIDs;
  std::optional<Uuid> InsightID;
  bool Empty() const { return NodeIDs.empty() && !InsightID; }
};

// The one argument an action takes, as offered to a front end.
struct ArgSpec {
  std::string Kind;
  std::string Label;
  bool Required = false;
};

class Action {
 public:
  virtual ~Action() = default;
  // Display name.
  virtual std::string Label() const = 0;
  // Key in the registry and in the query language ("auto.<name>...").
  virtual std::string Name() const = 0;
  // JSON name of the capability flag a caller must hold to start the action;
  // empty when the caller's graph write permission is enough.
  virtual std::string RequiredCapability() const = 0;
  // Performs the action for `tenant` on behalf of `actor` (nil when none).
  virtual Error Run(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Subject& subject,
                    const std::vector<std::string>& args) const = 0;
  virtual automation::Scope Scope() const = 0;
  // Checks the arguments for the tenant before anything is started; never
  // sees the subject.
  virtual Error Validate(const Context& ctx, const Uuid& tenant, const std::vector<std::string>& args) const = 0;
  // The argument the action takes, when it describes one.
  virtual std::optional<ArgSpec> Arg() const { return std::nullopt; }
};

}  // namespace nq::automation
