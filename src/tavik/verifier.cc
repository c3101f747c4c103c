/*
 * Holds named check functions in a locked map and renders their findings as JSON text. Both
 * built-in checks read only the output text and report a bad answer as an Outcome, not as an
 * Error. Lookups return a copy of the function, so callers can run it without the lock.
 */
#include "tavik/verifier.h"

#include "core/json.h"
#include "tavik/llm.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace nq::tavik::verifier {

void Registry::RegisterDeterministic(std::string name, DeterministicFn fn) {
  WriterLock lk(mu_);
  if (fns_.count(name)) {
    throw std::logic_error(fmt::format("tavik/verifier: deterministic verifier {} already registered", Quote(name)));
  }
  fns_.emplace(std::move(name), std::move(fn));
}

Result<DeterministicFn> Registry::GetDeterministic(std::string_view name) const {
  ReaderLock lk(mu_);
  if (auto it = fns_.find(name); it != fns_.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [n, _] : fns_) names.push_back(n);
  return Errorf(ErrorKind::kInvalidInput, "verifier: no deterministic verifier {} registered (have: {})", Quote(name),
                llm::ListText(names));
}

bool Registry::HasDeterministic(std::string_view name) const {
  ReaderLock lk(mu_);
  return fns_.find(name) != fns_.end();
}

std::vector<std::string> Registry::DeterministicNames() const {
  ReaderLock lk(mu_);
  std::vector<std::string> names;
  for (const auto& [n, _] : fns_) names.push_back(n);
  return names;
}

// A second call on the same registry throws, since the names are then taken.
void RegisterBuiltins(Registry& r) {
  r.RegisterDeterministic("output_matches_schema", OutputMatchesSchema);
  r.RegisterDeterministic("no_empty_required_fields", NoEmptyRequiredFields);
}

Result<Outcome> OutputMatchesSchema(const Context&, const Input& in) {
  if (in.output_json.empty()) return Outcome{false, {{"empty_output", "", "model produced empty output"}}};
  try {
    (void)ParseJsonLimited(in.output_json);
  } catch (const nlohmann::json::exception& e) {
    return Outcome{false, {{"invalid_json", "", fmt::format("output is not valid JSON: {}", e.what())}}};
  }
  return Outcome{true, {}};
}

Result<Outcome> NoEmptyRequiredFields(const Context&, const Input& in) {
  nlohmann::json j = ParseJsonLimited(in.output_json, false);
  // Text that is not a JSON object has no fields to check and passes here; OutputMatchesSchema
  // reports invalid JSON.
  if (j.is_discarded() || !j.is_object()) return Outcome{true, {}};
  std::vector<VerifyError> found;
  for (const auto& [k, v] : j.items()) {
    // Only top-level members count: {"b":"","a":null,"c":[],"d":0} fails for a and b, while c and
    // d pass.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
      found.push_back({"empty_field", k, fmt::format("field {} is empty; populate it with a meaningful value", Quote(k))});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
  // Braces evaluate left to right, so `found` is tested before it is moved.
  return Outcome{found.empty(), std::move(found)};
}

std::string VerdictJson(const Outcome& o) {
  nlohmann::ordered_json j;
  j["ok"] = o.ok;
  if (!o.errors.empty()) {
    // `arr` refers into `j`, whose ordered members sit in a vector: adding a key to `j` during the
    // loop could leave it dangling.
    auto& arr = j["errors"] = nlohmann::ordered_json::array();
    for (const auto& e : o.errors) {
      nlohmann::ordered_json f;
      f["code"] = e.code;
      if (!e.field.empty()) f["field"] = e.field;
      f["reason"] = e.reason;
      arr.push_back(std::move(f));
    }
  }
  return DumpJson(j);
}

}  // namespace nq::tavik::verifier
