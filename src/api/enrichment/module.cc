// Enrichment: the sources (built-in scripts and the tenants' Lua and
// WebAssembly plug-ins, with the compile cache of the latter), their throttle
// and the pool of background runs, the automatic enrichment of every new node
// and the re-enrichment pass, and the routes for settings, the log and
// enriching nodes now or in bulk.
#include "api/enrichment/enrichment_routes.h"
#include "api/module/module.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "enrichment/options.h"
#include "enrichment/service.h"
#include "graph/followups.h"
#include "plugin/wasm.h"

#include <memory>

namespace nq::modules {

namespace {

constexpr const char* kReenrichWorker = "enrichment re-enrich";

struct EnrichmentState {
  plugin::WasmCompileCache wasm_cache;
  plugin::WasmLauncher wasm_launcher;
  std::unique_ptr<enrichment::Service> service;
};

}  // namespace

Module Enrichment() {
  return {
      .name = "enrichment",
      .folders = {"enrichment", "plugin"},
      .depends = {},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { enrichment::RegisterRoutes(api, s); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.db || !s.options) return nullptr;
        const net::AddressPolicy none;
        auto state = std::make_shared<EnrichmentState>();
        auto o = enrichment::OptionsFor(*s.options, s.outbound_policy ? *s.outbound_policy : none);
        o.sources.wasm.cache = &state->wasm_cache;
        o.sources.wasm.launcher = &state->wasm_launcher;
        state->service = std::make_unique<enrichment::Service>(*s.db, std::move(o));
        s.enrichment = state->service.get();
        s.wasm_cache = &state->wasm_cache;
        return state;
      },
      .start = [](const Services& s) {
        if (!s.enrichment) return;
        // Before the graph's start begins draining its follow-ups.
        if (s.graph_followups) {
          enrichment::Service* e = s.enrichment;
          s.graph_followups->AddHandler([e](const Context& ctx, const graph::NodeFollowup& f) {
            if (f.kind == graph::NodeFollowup::Kind::kCreated) e->AutoEnrichOnCreate(ctx, f.tenant, f.actor, f.node);
          });
        }
        if (!s.scheduler) return;
        s.enrichment->Start(*s.scheduler);
        linelog::Info("[-] enrichment scheduler: starting (per-tenant re-enrich)");
        scheduler::Worker w;
        w.name = kReenrichWorker;
        w.period = s.enrichment->options().reenrich_every;
        w.deadline = std::chrono::minutes(10);
        s.scheduler->Add(w, [e = s.enrichment](const Context& ctx) { e->RunDueReenrichment(ctx); });
      },
  };
}

}  // namespace nq::modules
