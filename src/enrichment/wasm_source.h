// Enrichment sources backed by WebAssembly modules. A module speaks a
// two-step exchange: the "request" op names at most one HTTP request, which
// the source makes through the guarded fetcher, and the "parse" op reads its
// response ({status, body}) into an answer. The answer is read as a Lua
// plug-in's: a non-empty "error" fails the source, "suspicious" counts only
// when "malicious" does not.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "enrichment/source.h"
#include "enrichment/plugin_source.h"
#include "plugin/fetcher.h"
#include "plugin/plugin.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace nq::enrichment {

std::unique_ptr<Adapter> NewWasmEnrichAdapter(std::string name, std::set<std::string> supports, std::string module,
                                              std::string secret, std::string endpoint,
                                              const SourceSettings& settings);

// The exchange with a loaded module under the source name `name`.
nq::Result<SourceResult> RunWasmEnrichment(const Context& ctx, const plugin::Plugin& p,
                                           const plugin::GuardedFetcher& fetcher, const std::string& name,
                                           const std::string& value, const IOCKind& kind);

// One run of `module` for a test: the given secret only, no endpoint, and no
// private addresses beyond the operator's ranges. Answers {summary,
// malicious, data}.
nq::Result<nlohmann::ordered_json> TestWASMModule(const Context& ctx, const std::string& module,
                                                  const std::string& secret, const std::string& value,
                                                  const std::string& kind, const SourceSettings& settings);

// A warning at 80 % of the limit and more: logged, and reported to error
// reporting ("warning" below 100 %, "error" from it).
void ReportWasmMemory(const std::string& source, uint64_t size_bytes, uint64_t limit_bytes);

}  // namespace nq::enrichment
