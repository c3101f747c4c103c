/*
 * Assembles the skill engine from its parts and starts runs on it. Construct builds the HTTP
 * clients first, then the provider, tool and verifier registries and the event bus, and last the
 * runtime, which gets raw pointers to them. The bundle owns these parts, while the adapter and the
 * scheduler belong to the caller and must outlive it. DispatchSkill packs the caller's identity
 * and input into one request for that runtime.
 */
#include "aiskills/bundle.h"

#include "tavik/providers/providers.h"

#include <algorithm>

namespace nq::aiskills {
namespace llm = tavik::llm;
namespace {

using ModelMap = std::map<llm::ModelClass, std::string>;

// The transparent comparator lets ModelMapFor search with a string_view without building a string.
const std::map<std::string, ModelMap, std::less<>>& DefaultModels() {
  static const std::map<std::string, ModelMap, std::less<>> table = {
      {"anthropic",
       {{"fast", "claude-haiku-4-5"}, {"balanced", "claude-sonnet-4-6"}, {"best", "claude-opus-4-7"},
        {"vision", "claude-sonnet-4-6"}}},
      {"openai", {{"fast", "gpt-5-mini"}, {"balanced", "gpt-5"}, {"best", "gpt-5"}, {"vision", "gpt-5"}}},
      {"google",
       {{"fast", "gemini-2.5-flash"}, {"balanced", "gemini-2.5-pro"}, {"best", "gemini-2.5-pro"},
        {"vision", "gemini-2.5-pro"}}},
      {"nq", {{"fast", "nq-fast"}, {"balanced", "nq-balanced"}, {"best", "nq-best"}, {"vision", "nq-vision"}}},
  };
  return table;
}

// Model answers stream for long: one request may take up to 20 minutes.
constexpr std::chrono::minutes kModelRequestTimeout{20};

tavik::providers::ClientOptions ProviderOptions(const net::HttpClient& http, const std::string& name,
                                                std::string default_base_url = {}) {
  tavik::providers::ClientOptions o;
  // Only the address of the client is kept, so it must outlive the provider. RuntimeBundle
  // declares the clients before the registry, and members are destroyed in reverse order.
  o.http = &http;
  o.default_base_url = std::move(default_base_url);
  o.cfg.provider = name;
  return o;
}

}  // namespace

bool ToolPrincipal::Has(std::string_view scope) const {
  // Names are compared whole: "admin" satisfies any scope, a prefix satisfies none, and an empty
  // list grants nothing.
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return s == scope || s == "admin"; });
}

std::unique_ptr<RuntimeBundle> Construct(Adapter& adapter, const BundleDeps& deps, int max_tool_turns,
                                         int default_retries, std::chrono::nanoseconds max_run_duration) {
  auto b = std::make_unique<RuntimeBundle>();
  net::ClientOptions guarded;
  guarded.timeout = kModelRequestTimeout;
  // A proxy would dial the destination in its own name, past the guard's
  // check of every address: tenant addresses are dialled directly.
  guarded.no_proxy = true;
  // Without a policy from the caller a default one is used, so this client has an address guard in
  // either case.
  if (deps.outbound) guarded.address_guard = net::MakeAddressGuard(*deps.outbound);
  else guarded.address_guard = net::MakeAddressGuard({});
  b->guarded_http = std::make_unique<net::HttpClient>(guarded);
  net::ClientOptions operator_set;
  operator_set.timeout = kModelRequestTimeout;
  // This client has no guard and may use a proxy, because its base address comes from the
  // process's own settings and not from a tenant. Do not hand it to a provider whose address a
  // tenant can choose.
  b->operator_http = std::make_unique<net::HttpClient>(operator_set);

  b->providers = std::make_unique<llm::Registry>();
  b->providers->Register(
      tavik::providers::NewAnthropic(ProviderOptions(*b->guarded_http, "anthropic", tavik::providers::kAnthropicBaseURL)));
  b->providers->Register(
      tavik::providers::NewOpenAI(ProviderOptions(*b->guarded_http, "openai", tavik::providers::kOpenAIBaseURL)));
  b->providers->Register(
      tavik::providers::NewGoogle(ProviderOptions(*b->guarded_http, "google", tavik::providers::kGoogleBaseURL)));
  b->providers->Register(tavik::providers::NewNQ(ProviderOptions(*b->operator_http, "nq", deps.nq_base_url)));

  b->writer = std::make_unique<DbGraphWriter>(adapter.db());
  b->tools = std::make_unique<tavik::tool::Registry>();
  ToolDeps tools{.db = &adapter.db(), .writer = b->writer.get()};
  if (deps.outbound) tools.outbound = *deps.outbound;
  RegisterTools(*b->tools, tools);
  b->verifiers = std::make_unique<tavik::verifier::Registry>();
  tavik::verifier::RegisterBuiltins(*b->verifiers);
  b->persist = &adapter;
  b->bus = tavik::sse::New(deps.workers);

  tavik::runtime::Options o;
  // The runtime borrows everything set here. It is the later member in RuntimeBundle and so is
  // destroyed before the registries and the bus it points to; keep that order when adding fields.
  o.providers = b->providers.get();
  o.tools = b->tools.get();
  o.verifiers = b->verifiers.get();
  o.persist = &adapter;
  o.bus = b->bus.get();
  o.app_name = "nqdb";
  o.max_tool_turns = max_tool_turns;
  o.default_max_retries = default_retries;
  o.max_run_duration = max_run_duration;
  o.workers = deps.workers;
  b->runtime = std::make_unique<tavik::runtime::Runtime>(std::move(o));
  // sealer is still null and nq_credential empty at this point; whoever needs them sets them on
  // the returned bundle.
  return b;
}

Result<std::string> DispatchSkill(const Context& ctx, const RuntimeBundle& b, const std::string& tenant_id,
                                  const std::string& user_id, const ToolPrincipal& who, const std::string& skill_name,
                                  const std::string& input, std::shared_ptr<const llm::ProviderConfig> config) {
  tavik::runtime::DispatchInput in;
  in.tenant_id = tenant_id;
  in.user.id = user_id;
  // The tenant is set on both the run and its user from the same argument, so the two cannot
  // differ.
  in.user.tenant_id = tenant_id;
  in.user.app_context = who;
  in.skill_name = skill_name;
  in.input = input;
  in.provider_config = std::move(config);
  return b.runtime->Dispatch(ctx, in);
}

ModelMap ModelMapFor(std::string_view provider) {
  const auto& t = DefaultModels();
  auto it = t.find(provider);
  // Returns a copy, so a caller may change its map without touching the shared table. Provider
  // names match exactly: "OpenAI" finds nothing and gives an empty map.
  return it == t.end() ? ModelMap{} : it->second;
}

}  // namespace nq::aiskills
