// A tenant's own enrichment plug-ins (Lua sources or WebAssembly modules):
// the built-ins beside them, listing, checking and storing new and changed
// plug-ins, deleting them, and a test run of a plug-in on one indicator
// without storing anything. A refusal the client can mend is an error of
// kind invalid input whose text is the answer; a failure to save is wrapped
// ("creating plugin: ", "updating plugin: ").
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/tenant_plugin.h"
#include "enrichment/sources.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nq::pluginsvc {

inline constexpr size_t kMaxModuleBytes = 33554432;  // 32 MiB after decoding

struct Deps {
  const data::Client& db;
  const enrichment::SourceSettings& sources;  // fetcher policy and the WebAssembly runtime
};

struct CreateInput {
  std::string name, kind, lang, source, module_base64, entrypoint, secret;
  std::optional<std::vector<std::string>> supports;
  std::optional<bool> enabled;
};

struct UpdateInput {
  std::optional<std::string> name, source, module_base64, entrypoint, secret;
  std::optional<std::vector<std::string>> supports;
  std::optional<bool> enabled;
};

struct TestInput {
  std::string lang, source, module_base64, secret, entrypoint, value, kind;
};

// A refusal the client can mend (kind invalid input).
Error ValidationError(std::string msg);
bool IsValidationError(const Error& e);

nlohmann::ordered_json Bundled();
nq::Result<nlohmann::ordered_json> List(const Deps& d, const Context& ctx, const Uuid& tenant);
nq::Result<nlohmann::ordered_json> Create(const Deps& d, const Context& ctx, const Uuid& tenant, const CreateInput& in);
// The data layer's not-found error, unwrapped, for an id not of the tenant.
nq::Result<nlohmann::ordered_json> Update(const Deps& d, const Context& ctx, const Uuid& tenant, const Uuid& id,
                                          const UpdateInput& in);
Error Delete(const Deps& d, const Context& ctx, const Uuid& tenant, const Uuid& id);
// {"ok": true, "output": ...} or {"ok": false, "error": ...}; never an error.
nlohmann::ordered_json TestRun(const Deps& d, const Context& ctx, const TestInput& in);

// Helpers, exposed for tests.
std::string ReservedName(const std::string& name);  // the built-in it matches, or empty
nq::Result<std::string> DecodeModule(const std::string& text);
std::string Sha256Hex(const std::string& bytes);
std::string FoldName(const std::string& name);  // simple Unicode case folding
nlohmann::ordered_json ToView(const data::TenantPlugin& p);

}  // namespace nq::pluginsvc
