// The marketplace's routes under /api/v1: bounties with their artifacts, and
// submissions. Mounted among the authenticated routes, before the API-key
// scope guard, and only while no outside marketplace takes their paths.
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::bountyroutes {

void RegisterBountyRoutes(http::Router& api, const Services& s);
void RegisterSubmissionRoutes(http::Router& api, const Services& s);
// POST and GET /bounty/:id/artifact/ and GET /bounty/:id/artifact/download/,
// registered by RegisterBountyRoutes after its own.
void RegisterArtifactRoutes(http::Router& api, const Services& s);
// The payout drift rows under the platform administrator's /admin group.
void RegisterReconciliationRoutes(http::Router& admin, const Services& s);
// The reconciliation retry worker as a scheduler task (off at interval 0).
void StartReconciliationWorker(const Services& s);
// One pass at start over the payouts left reserved (bounty/payout.h),
// whatever the worker's interval.
void StartPayoutSettlement(const Services& s);
// Under --test with NQDB_E2E_BILLING=1: arming failed settlements and payout
// holds, and reconciliation passes at a given time.
void RegisterBillingTestHooks(http::Router& root, const Services& s);
// POST /bounty/:id/payout/, registered by RegisterBountyRoutes.
void RegisterPayoutRoute(http::Router& api, const Services& s);
// GET /billing/balance/, GET /billing/packages/, POST /billing/checkout/ and
// GET /billing/transactions/.
void RegisterBillingRoutes(http::Router& api, const Services& s);
// POST /billing/webhook at the root: the payment provider's signed events,
// mounted whether or not an outside marketplace takes the other paths.
void RegisterBillingWebhook(http::Router& root, const Services& s);

}  // namespace nq::bountyroutes
