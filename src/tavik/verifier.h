// Deterministic verifiers: functions that judge a run's answer without a
// model, their registry, and the two built-in ones.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nq::tavik::verifier {

struct VerifyError {
  std::string code;
  std::string field;  // may be empty
  std::string reason;
};

struct Input {
  std::string skill_name;
  std::string skill_version;
  std::string tenant_id;
  std::string run_id;
  std::string input_json;
  std::string output_json;  // the answer exactly as produced
};

struct Outcome {
  bool ok = false;
  std::vector<VerifyError> errors;
};

// An error means the verifier itself failed to run.
using DeterministicFn = std::function<Result<Outcome>(const Context&, const Input&)>;

class Registry {
 public:
  // Throws std::logic_error for a name already present (a wiring fault).
  void RegisterDeterministic(std::string name, DeterministicFn fn) EXCLUDES(mu_);
  Result<DeterministicFn> GetDeterministic(std::string_view name) const EXCLUDES(mu_);
  bool HasDeterministic(std::string_view name) const EXCLUDES(mu_);
  std::vector<std::string> DeterministicNames() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, DeterministicFn, std::less<>> fns_ GUARDED_BY(mu_);
};

// "output_matches_schema", then "no_empty_required_fields".
void RegisterBuiltins(Registry& r);
Result<Outcome> OutputMatchesSchema(const Context& ctx, const Input& in);
Result<Outcome> NoEmptyRequiredFields(const Context& ctx, const Input& in);

// {"ok":..,"errors":[{"code","field"?,"reason"}]?}
std::string VerdictJson(const Outcome& o);

}  // namespace nq::tavik::verifier
