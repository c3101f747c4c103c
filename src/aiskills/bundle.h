// The skill runtime of the process: the run engine with its provider, tool and
// verifier registries, the run store and the run event bus, built once at
// start-up and shared read-only by every route; DispatchSkill starts a run on
// a caller's behalf.
#pragma once

#include "aiskills/keyseal.h"
#include "aiskills/store.h"
#include "aiskills/writer.h"
#include "core/address_guard.h"
#include "core/http_client.h"
#include "core/scheduler.h"
#include "tavik/llm.h"
#include "tavik/runtime.h"
#include "tavik/sse.h"
#include "tavik/tool.h"
#include "tavik/verifier.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nq::aiskills {

// The caller of a skill run as the model tools see it (in User::app_context).
struct ToolPrincipal {
  std::string kind;  // "user" or "service_account"
  std::vector<std::string> scopes;
  // `scope` or "admin" among the scopes.
  bool Has(std::string_view scope) const;
};

struct BundleDeps {
  scheduler::Scheduler* workers = nullptr;     // required: runs and the bus watcher
  const net::AddressPolicy* outbound = nullptr;  // guards addresses a tenant may give
  std::string nq_base_url;                     // the hosted nq service; empty: none
};

struct RuntimeBundle {
  std::unique_ptr<net::HttpClient> guarded_http;   // model services at tenant-given addresses
  std::unique_ptr<net::HttpClient> operator_http;  // the hosted nq service
  std::unique_ptr<tavik::llm::Registry> providers;
  std::unique_ptr<DbGraphWriter> writer;  // behind the four writing tools
  std::unique_ptr<tavik::tool::Registry> tools;
  std::unique_ptr<tavik::verifier::Registry> verifiers;
  Adapter* persist = nullptr;
  std::shared_ptr<tavik::sse::MemoryBus> bus;
  std::unique_ptr<tavik::runtime::Runtime> runtime;
  // Opens the tenants' stored provider keys (ResolveProviderConfig).
  std::unique_ptr<KeySealer> sealer;
  // The hosted nq service's credential, for ResolveProviderConfig.
  std::string nq_credential;
};

// Zero limits keep the engine's defaults (8 tool turns, 2 retries, 300 s).
std::unique_ptr<RuntimeBundle> Construct(Adapter& adapter, const BundleDeps& deps, int max_tool_turns = 0,
                                         int default_retries = 0,
                                         std::chrono::nanoseconds max_run_duration = std::chrono::nanoseconds(0));

// Starts a run; the engine's errors come back unchanged (ErrNotFound for an
// unknown skill, tool::AuthzFailure for a tool the caller may not use).
Result<std::string> DispatchSkill(const Context& ctx, const RuntimeBundle& b, const std::string& tenant_id,
                                  const std::string& user_id, const ToolPrincipal& who, const std::string& skill_name,
                                  const std::string& input,
                                  std::shared_ptr<const tavik::llm::ProviderConfig> config);

// The default model of each class for a provider; empty for an unknown one.
std::map<tavik::llm::ModelClass, std::string> ModelMapFor(std::string_view provider);

}  // namespace nq::aiskills
