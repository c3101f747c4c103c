/*
 * Builds the list of adapters for a tenant's run and spaces the calls made to them. PluginAdapters
 * turns the settings row and the tenant's plug-in rows into adapters, each carrying its own code,
 * secret and endpoint. A caller takes a key from ThrottleKey and blocks in Throttle::Wait before
 * it calls the source. The throttle's lines are shared between threads under one mutex and live as
 * long as the Throttle, so spacing holds across runs that use the same object.
 */
#include "enrichment/sources.h"

#include "core/kvlog.h"
#include "data/gen/tenant.h"
#include "data/gen/tenant_plugin.h"
#include "enrichment/settings.h"
#include "enrichment/wasm_source.h"
#include "plugin/bundled.h"
#include "plugin/fetcher.h"
#include "plugin/plugin.h"

#include <algorithm>

namespace nq::enrichment {
namespace {

namespace tp = data::tenantplugin;

// Loads the Lua source afresh for each call, so no interpreter state passes from one indicator to
// the next. The host points at the fetcher and the options at the host; both are declared before
// the plug-in, so they are destroyed after it.
class PluginAdapter : public PluginSource {
 public:
  PluginAdapter(std::string name, std::set<std::string> supports, std::string source, std::string secret,
                std::string endpoint, std::string entrypoint, const SourceSettings& settings)
      : PluginSource(std::move(name), std::move(supports), std::move(secret), std::move(endpoint), settings),
        source_(std::move(source)),
        entrypoint_(std::move(entrypoint)) {}

  nq::Result<SourceResult> Enrich(const Context& ctx, const std::string& value, const IOCKind& kind) const override {
    plugin::GuardedFetcher fetcher = PluginFetcher(secret_, endpoint_, settings_);
    plugin::Host host;
    host.fetch = &fetcher;
    // The log callback captures a copy of the name and so does not depend on the adapter.
    const std::string name = name_;
    host.logf = [name](const std::string& line) { kvlog::Debug("enrichment plugin", {{"plugin", name}, {"msg", line}}); };
    plugin::Options opts;
    opts.host = &host;
    opts.stop = settings_.stop;
    auto p = plugin::LoadLua(source_, opts);
    if (!p.ok()) return Wrap(p.error(), "loading plugin " + Quote(name_) + ": ");
    auto answer = p.value()->Invoke(ctx, entrypoint_, plugin::EnrichInput{value, kind}.ToMap());
    // Closed before the answer is checked, so a failed call closes the plug-in too.
    p.value()->Close();
    if (!answer.ok()) return Wrap(answer.error(), "plugin " + Quote(name_) + ": ");
    return ReadPluginAnswer(name_, endpoint_, plugin::EnrichOutputFromMap(answer.value()), fetcher);
  }

 private:
  const std::string source_, entrypoint_;
};

std::set<std::string> KindSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

}  // namespace

std::unique_ptr<Adapter> NewPluginAdapter(std::string name, std::set<std::string> supports, std::string source,
                                          std::string secret, std::string endpoint, std::string entrypoint,
                                          const SourceSettings& settings) {
  return std::make_unique<PluginAdapter>(std::move(name), std::move(supports), std::move(source), std::move(secret),
                                         std::move(endpoint), std::move(entrypoint), settings);
}

// Tenants share one line for a built-in, whose calls are therefore spaced across all of them. The
// tenant prefix keeps equally named plug-ins of two tenants in separate lines.
std::string ThrottleKey(const std::string& name, const Uuid& tenant) {
  const auto& builtins = plugin::bundled::Names();
  if (std::find(builtins.begin(), builtins.end(), name) != builtins.end()) return name;
  return tenant.String() + "/" + name;
}

std::vector<std::unique_ptr<Adapter>> PluginAdapters(const data::Client& db, const Context& ctx,
                                                     const data::TenantEnrichmentConfig* cfg, const Uuid& tenant,
                                                     const SourceSettings& settings) {
  std::vector<std::unique_ptr<Adapter>> out;
  if (!cfg || !cfg->EnrichmentEnabled) return out;
  const std::vector<std::string> disabled_list = StringList(cfg->DisabledBundled);
  const std::set<std::string> disabled(disabled_list.begin(), disabled_list.end());
  for (const auto& b : plugin::bundled::Enrichment()) {
    if (disabled.contains(b.name)) continue;
    std::string secret = MapValue(cfg->BundledSecrets, b.name), endpoint = MapValue(cfg->BundledEndpoints, b.name);
    // A built-in that lacks a secret or endpoint it needs is left out without an error, as if it
    // were disabled.
    if ((b.needs_secret && secret.empty()) || (b.needs_endpoint && endpoint.empty())) continue;
    if (b.lang == "wasm") {
      out.push_back(NewWasmEnrichAdapter(b.name, KindSet(b.supports), b.source, secret, endpoint, settings));
      continue;
    }
    if (b.lang != "lua") continue;
    auto url = settings.service_urls.find(b.name);
    std::string src = url == settings.service_urls.end() ? b.source : plugin::bundled::WithServiceURL(b, url->second);
    out.push_back(NewPluginAdapter(b.name, KindSet(b.supports), std::move(src), secret, endpoint, "enrich", settings));
  }
  auto plugins = db.TenantPlugin()
                     .Query()
                     .Where({tp::Tenant.HasWith({data::tenant::ID(tenant)}), tp::Kind("enrichment"), tp::Enabled(true)})
                     .All(ctx);
  // A failed query costs only the tenant's own plug-ins; the built-ins gathered so far still run.
  if (!plugins.ok()) {
    kvlog::Error("enrichment: load tenant plugins", {{"tenant", tenant.String()}, {"error", plugins.error().Message()}});
    return out;
  }
  for (const auto& p : plugins.value()) {
    if (p->Lang == "wasm") {
      if (!p->Module.empty()) {
        out.push_back(NewWasmEnrichAdapter(p->Name, KindSet(StringList(p->Supports)),
                                           std::string(p->Module.begin(), p->Module.end()), p->Secret, "", settings));
      }
      continue;
    }
    // Every language other than "wasm" ends up here and is loaded as Lua, with "enrich" called
    // when the row names no entry point.
    out.push_back(NewPluginAdapter(p->Name, KindSet(StringList(p->Supports)), p->Source, p->Secret, "",
                                   p->Entrypoint.empty() ? "enrich" : p->Entrypoint, settings));
  }
  return out;
}

std::vector<std::string> AvailableSourceNames(const data::Client& db, const Context& ctx, const Uuid& tenant) {
  // Neither the settings nor missing secrets are looked at, so a name listed here may have no
  // adapter in PluginAdapters.
  std::vector<std::string> out = plugin::bundled::Names();
  auto plugins =
      db.TenantPlugin().Query().Where({tp::Tenant.HasWith({data::tenant::ID(tenant)}), tp::Kind("enrichment")}).All(ctx);
  if (!plugins.ok()) {
    kvlog::Error("enrichment: list tenant plugin names",
                 {{"tenant", tenant.String()}, {"error", plugins.error().Message()}});
    return out;
  }
  for (const auto& p : plugins.value()) out.push_back(p->Name);
  return out;
}

// 15000 ms allows four calls a minute; a name not in the table gets 2000 ms.
std::chrono::milliseconds Throttle::Spacing(const std::string& name) {
  static const std::map<std::string, int> kSpacingMs = {{"virustotal", 15000}, {"abuseipdb", 2000}, {"shodan", 1000},
                                                        {"greynoise", 2000},   {"urlscan", 3000},   {"censys", 3000}};
  auto it = kSpacingMs.find(name);
  return std::chrono::milliseconds(it == kSpacingMs.end() ? 2000 : it->second);
}

// A tenant not yet served counts as turn 0 and goes first. Say A holds tickets 1, 2 and 3, and B
// ticket 4: ticket 1 starts and sets A to turn 1, then B's 4 goes ahead at turn 0 and sets B to 2,
// then A's 2 follows. The 0 returned for an empty line matches no ticket, as numbering starts at
// 1.
uint64_t Throttle::NextOf(const Line& l) {
  const Ticket* best = nullptr;
  uint64_t best_turn = 0;
  for (const Ticket& t : l.waiting) {
    auto s = l.served.find(t.tenant);
    uint64_t turn = s == l.served.end() ? 0 : s->second;
    if (!best || turn < best_turn || (turn == best_turn && t.seq < best->seq)) {
      best = &t;
      best_turn = turn;
    }
  }
  return best ? best->seq : 0;
}

size_t Throttle::Waiting(const std::string& key) {
  MutexLock lk(mu_);
  auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second.waiting.size();
}

// The key picks the line and spacing_name the interval, because a key with a tenant prefix would
// match nothing in the spacing table.
Error Throttle::Wait(const Context& ctx, const std::string& key, const std::string& spacing_name, const Uuid& tenant) {
  const auto spacing = std::chrono::duration_cast<Clock::duration>(Spacing(spacing_name) * scale_);
  MutexLock lk(mu_);
  const uint64_t mine = ++seq_;
  lines_[key].waiting.push_back({mine, tenant});
  for (;;) {
    Line& l = lines_[key];
    const auto now = now_();
    const bool my_turn = NextOf(l) == mine;
    // The first call of a line may start at once. With a spacing of 2000 ms and a last start at
    // 1000, the next slot is 3000; a caller arriving at 9000 starts immediately, and idle time
    // earns no extra calls.
    const auto slot = l.started ? l.last_start + spacing : now;
    if (ctx.Done() || (my_turn && now >= slot)) {
      std::erase_if(l.waiting, [mine](const Ticket& t) { return t.seq == mine; });
      // One condition variable serves all lines, so everyone is woken and checks its own line
      // again.
      moved_.notify_all();  // the next in line may go now
      // Asked again here because the context may have ended since the test above; last_start stays
      // untouched, so the next waiter loses no time.
      if (Error e = ctx.Err()) return e;  // leaves the line holding no slot
      l.started = true;
      l.last_start = now;
      l.served[tenant] = ++l.turns;
      return Error();
    }
    // Woken when the line moves; the bound notices the slot's time and the
    // end of the context.
    auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20));
    // With the slot 5 ms away the wait is 5 ms, not 20. Only the ticket in turn shortens it; the
    // others could not start at that time anyway.
    if (my_turn && slot - now < wait) wait = slot - now;
    moved_.wait_for(lk.native(), wait);
  }
}

}  // namespace nq::enrichment
