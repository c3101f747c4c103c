/*
 * Announces public consortia to the broker's directory in one sequential pass. The start function
 * puts a one-time worker on the scheduler; that worker collects its inputs and calls the pass,
 * which reads the rows from the database and publishes them one after another. A missing tenant id
 * or public URL ends the pass early, while a failed publish is logged and the loop goes on to the
 * next row.
 */
#include "consortium/reconciler.h"

#include "core/linelog.h"
#include "core/scheduler.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "federation/instance.h"

namespace nq::consortium {

void ReconcilePublishedConsortia(const Context& ctx, const ReconcileInputs& in) {
  if (in.primary_tenant.empty()) {
    linelog::Info("[-] consortium reconciler: no primary tenant; skipping");
    return;
  }
  auto origin = Uuid::Parse(in.primary_tenant);
  if (!origin.ok()) {
    linelog::Warn("[!] consortium reconciler: primary tenant id {}: {}", Quote(in.primary_tenant),
                  origin.error().Message());
    return;
  }
  auto rows =
      in.db->Consortium()
          .Query()
          .Where(data::consortium::Visibility.In(std::vector<std::string>{"public", "public_auto_join"}))
          .With(data::consortium::Memberships,
                [](data::ConsortiumMembershipQuery& m) { m.Where(data::consortiummembership::RevokedAt.EQ(Time())); })
          .All(ctx);
  if (!rows.ok()) {
    linelog::Warn("[!] consortium reconciler: list public rows: {}", rows.error().Message());
    return;
  }
  if (rows->empty()) return;
  // Checked only after rows were found, so an installation with nothing to publish does not log
  // about its missing URL.
  if (in.public_url.empty()) {
    linelog::Info("[-] consortium reconciler: no public URL configured; skipping");
    return;
  }
  for (const auto& c : *rows) {
    int active = 0;
    for (const auto& m : c->Edges.Memberships) {
      // A zero JoinedAt marks a membership still awaiting approval: of three unrevoked rows, one
      // without a join time, two are counted.
      if (!m->JoinedAt.IsZero()) ++active;
    }
    const Error e = in.directory->Publish(
        ctx, in.broker_url,
        {c->ID, c->Name, c->Slug, c->Description, c->Visibility, in.public_url, active, *origin, c->CreatedAt});
    if (e) {
      linelog::Warn("[!] consortium reconciler: publish {} ({}) failed: {}", c->Name, c->ID.String(), e.Message());
    }
  }
  linelog::Info("[-] consortium reconciler: republished {} row(s) to {}", rows->size(), in.broker_url);
}

void StartPublishedConsortiumReconciler(const Services& s, const std::string& broker_url) {
  if (broker_url.empty() || !s.scheduler || !s.db) return;
  scheduler::Worker w{.name = "published-consortium reconciler",
                      .first = kReconcileDelay,
                      .once = true,
                      .deadline = kReconcileDeadline};
  // The lambda copies the service members and the URL, because it runs after this function has
  // returned and must not refer to `s`.
  s.scheduler->Add(std::move(w), [db = s.db, directory = s.directory, identity = s.identity, settings = s.settings,
                                  broker_url](const Context& ctx) {
    // Without an identity the tenant is empty and the pass ends before any query.
    ReconcilePublishedConsortia(ctx,
                                {db, directory, broker_url, identity ? identity->InstanceTenantID() : std::string(),
                                 settings ? settings->host.PublicURL() : std::string()});
  });
}

}  // namespace nq::consortium
