#include "catalog/syncer.h"

#include "catalog/sync.h"
#include "core/cursor_poller.h"
#include "core/durationtext.h"
#include "core/linelog.h"
#include "core/serve_options.h"
#include "federation/instance.h"

#include <chrono>
#include <memory>

namespace nq::schemacatalog {

void StartSchemaCatalogSyncer(const Services& s) {
  if (s.identity == nullptr || s.db == nullptr || s.http == nullptr || s.scheduler == nullptr || s.options == nullptr)
    return;
  const std::string broker_url = s.identity->broker_url;
  if (broker_url.empty()) return;
  if (s.options->schema_catalog_sync_interval <= 0) return;
  const Uuid tenant = s.identity->PrimaryTenantID();
  if (tenant == Uuid()) return;
  if (s.options->catalog_publisher) {
    linelog::Info("[-] schema-catalog syncer: skipped (this install publishes the catalog)");
    return;
  }
  const auto interval = std::chrono::minutes(s.options->schema_catalog_sync_interval);
  linelog::Info("[-] schema-catalog syncer: starting (interval {})", DurationText(interval));
  auto syncer = std::make_shared<Syncer>(*s.db, *s.http);
  poller::PollTask<PassResult> task;
  task.worker.name = "schema-catalog sync";
  task.worker.period = interval;
  task.worker.first = std::chrono::seconds(0);
  task.worker.deadline = std::chrono::seconds(120);
  task.pass = [syncer, broker_url, tenant](const Context& ctx) -> Result<PassResult> {
    PassResult r = syncer->RunOnce(ctx, broker_url, tenant);
    if (r.error) return r.error;
    return r;
  };
  task.failed = [](const Error& e) { linelog::Warn("[-] schema-catalog sync failed: {}", e.Message()); };
  task.done = [](const PassResult& r) {
    if (r.applied > 0 || r.withdrawn > 0 || r.skipped > 0)
      linelog::Info("[-] schema-catalog sync: applied={} withdrawn={} skipped={} last_tx={}", r.applied, r.withdrawn,
                    r.skipped, r.last_tx);
  };
  poller::AddPollTask(*s.scheduler, std::move(task));
}

}  // namespace nq::schemacatalog
