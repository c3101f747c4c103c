// What the Lua and the WebAssembly enrichment sources share: how their
// fetchers reach out, the adapter base that names them, and how a plug-in's
// answer becomes a source's result.
#pragma once

#include "core/address_guard.h"
#include "core/error.h"
#include "enrichment/source.h"
#include "plugin/fetcher.h"
#include "plugin/plugin.h"
#include "plugin/wasm.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

namespace nq::enrichment {

// How the plug-ins' fetchers reach out: the operator's address policy (private
// ranges admitted when the deployment is local or the environment dev) and,
// under --test only, the service addresses of the built-in scripts.
struct SourceSettings {
  net::AddressPolicy policy;
  std::map<std::string, std::string> service_urls;  // built-in name -> base address
  std::string extra_ca_file;
  plugin::WasmRuntime wasm;  // how WebAssembly plug-ins run
  const plugin::RunStop* stop = nullptr;  // ends every plug-in run at the server's shutdown
};

// Whether a plug-in's fetcher reaches private addresses: as the deployment
// says (the settings' policy), or never beyond the operator's ranges (test runs).
enum class Lan { kAsDeployed, kNever };
plugin::GuardedFetcher PluginFetcher(const std::string& secret, const std::string& endpoint,
                                     const SourceSettings& settings, Lan lan = Lan::kAsDeployed);

// What the Lua and the WebAssembly sources share: their name (the result's
// source), the kinds they take, the secret and endpoint their fetcher puts in.
class PluginSource : public Adapter {
 public:
  PluginSource(std::string name, std::set<std::string> supports, std::string secret, std::string endpoint,
               const SourceSettings& settings)
      : name_(std::move(name)),
        supports_(std::move(supports)),
        secret_(std::move(secret)),
        endpoint_(std::move(endpoint)),
        settings_(settings) {}
  std::string Name() const override { return name_; }
  bool Supports(const IOCKind& kind) const override { return supports_.contains(kind); }

 protected:
  const std::string name_;
  const std::set<std::string> supports_;
  const std::string secret_, endpoint_;
  const SourceSettings& settings_;
};

// A plug-in's answer as the result of source `name`: a non-empty "error"
// fails it with that text alone (the secret masked); "$ENDPOINT" in the
// summary and data becomes `endpoint` when one is given; suspicious only when
// not malicious.
nq::Result<SourceResult> ReadPluginAnswer(const std::string& name, const std::string& endpoint,
                                          plugin::EnrichOutput out, const plugin::GuardedFetcher& fetcher);

// Replaces "$ENDPOINT" in every text of a nested value.
void SubstEndpoint(nlohmann::json& v, const std::string& endpoint);

}  // namespace nq::enrichment
