// The payout reconciliation retry worker: a scheduler task that makes one pass
// at start and one every interval, and mails the operator when too many drift
// rows stay open (at once on crossing the threshold, then once per cooldown).
#include "accounts/email/sender.h"
#include "accounts/slot.h"
#include "api/bounty/routes.h"
#include "bounty/payout.h"
#include "bounty/reconcile.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/linelog.h"
#include "core/mutex.h"
#include "core/scheduler.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "http/app.h"
#include "http/errors.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>

namespace nq::bountyroutes {
namespace {

// The payouts left reserved, asked of the provider again and settled or
// returned; those it does not answer wait for the next pass.
void SettleReserved(const Context& ctx, const Services& s, bool at_start) {
  if (!s.db || !s.payout_turns || !stripeutil::IsConfigured(s.stripe)) return;
  auto n = payout::SettleReserved(ctx, *s.db, *s.stripe, *s.payout_turns);
  if (!n.ok()) {
    linelog::Info("[!] payout settlement: {}", n.error().Message());
  } else if (*n > 0) {
    linelog::Info("[-] payout settlement: settled {} reserved payout(s){}", *n, at_start ? " at startup" : "");
  }
}

struct Worker {
  const Services* s;
  // Made by the first pass that finds an open row, so that an installation
  // without drift has no account it did not ask for. Read and set under the
  // passes' turn.
  std::optional<Uuid> system_user;
  int64_t threshold = 0;
  std::string recipient, dashboard;

  Result<Uuid> SystemUser(const Context& ctx) {
    if (!system_user) {
      auto made = reconcile::EnsureSystemUser(ctx, *s->db);
      if (!made.ok()) return made.error();
      system_user = *made;
    }
    return *system_user;
  }

  Result<int> Retry(const Context& ctx, Time now) {
    if (!system_user) {
      auto open = reconcile::OpenCount(ctx, *s->db);
      if (!open.ok()) return open.error();
      if (*open == 0) return 0;
    }
    auto user = SystemUser(ctx);
    if (!user.ok()) return Wrap(user.error(), "system user setup failed: ");
    return reconcile::RetryOnce(ctx, *s->db, *user, now, &s->payout_turns->faults());
  }

  // One pass at `now`: the reserved payouts, the retryable rows, then the
  // alert check. Passes take turns, whoever runs them.
  void Pass(const Context& ctx, Time now, bool at_start) {
    payout::Reconciliation& state = s->payout_turns->reconciliation();
    nq::MutexLock turn(state.Turn());
    SettleReserved(ctx, *s, false);
    auto n = Retry(ctx, now);
    if (!n.ok()) {
      if (!at_start) {
        linelog::Info("[!] reconciliation retry: {}", n.error().Message());
        return;
      }
      linelog::Info("[!] reconciliation retry initial pass: {}", n.error().Message());
    } else if (*n > 0) {
      if (at_start) linelog::Info("[-] reconciliation retry: resolved {} drift row(s) at startup", *n);
      else linelog::Info("[-] reconciliation retry: resolved {} drift row(s)", *n);
    }
    Alert(ctx, now, state);
  }

  void Alert(const Context& ctx, Time now, payout::Reconciliation& state) {
    if (threshold <= 0 || recipient.empty() || !s->accounts || !s->accounts->mailer) return;
    auto open = reconcile::OpenCount(ctx, *s->db);
    if (!open.ok()) {
      linelog::Info("[!] reconciliation alert: OpenCount: {}", open.error().Message());
      return;
    }
    if (!state.ShouldAlert(now, *open, threshold, int64_t{3600} * 1000000000)) return;
    std::map<std::string, int64_t> by;
    if (auto states = reconcile::OpenCountByState(ctx, *s->db); states.ok()) {
      by.insert(states->begin(), states->end());
    } else {
      linelog::Info("[!] reconciliation alert: openCountByState: {}", states.error().Message());
    }
    auto sender = s->accounts->mailer->Resolve(ctx);
    if (!sender) {
      linelog::Info("[!] reconciliation alert: send: no e-mail sender");
      return;
    }
    if (Error e = sender->SendReconciliationAlert(ctx, recipient, *open, by, dashboard)) {
      linelog::Info("[!] reconciliation alert: send: {}", e.Message());
      return;
    }
    linelog::Info("[-] reconciliation alert: emailed {} (count={}, threshold={})", recipient, *open, threshold);
  }
};

// The worker of this run from the serve flags; none while the interval is 0
// or less. `announce`: write the start-up lines.
std::shared_ptr<Worker> MakeWorker(const Services& s, bool announce) {
  if (!s.db || !s.options || !s.payout_turns) return nullptr;
  const ServeOptions& o = *s.options;
  if (o.reconciliation_retry_interval <= 0) return nullptr;
  auto w = std::make_shared<Worker>();
  w->s = &s;
  if (o.reconciliation_alert_threshold > 0 && !o.reconciliation_alert_email.empty()) {
    if (s.accounts && s.accounts->mailer) {
      w->threshold = o.reconciliation_alert_threshold;
      w->recipient = o.reconciliation_alert_email;
      std::string base = o.public_url;
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) w->dashboard = base + "/admin/reconciliation/";
      if (announce) {
        linelog::Info("[-] reconciliation alert: enabled (threshold={}, recipient={})", w->threshold, w->recipient);
      }
    } else if (announce) {
      linelog::Info("[!] reconciliation alert: requested but no Resend key configured; alerts disabled");
    }
  }
  return w;
}

bool TestHooksOn(const Services& s) { return s.options && s.options->test && s.options->test_hooks.billing == "1"; }

}  // namespace

void StartPayoutSettlement(const Services& s) {
  if (!s.scheduler || !s.payout_turns) return;
  scheduler::Worker once;
  once.name = "payout-settlement";
  once.once = true;
  once.first = scheduler::Duration::zero();
  s.scheduler->Add(once, [&s](const Context& ctx) {
    nq::MutexLock turn(s.payout_turns->reconciliation().Turn());
    SettleReserved(ctx, s, true);
  });
}

void StartReconciliationWorker(const Services& s) {
  if (!s.scheduler) return;
  auto w = MakeWorker(s, true);
  if (!w) return;
  const int64_t minutes = s.options->reconciliation_retry_interval;
  linelog::Info("[-] reconciliation retry worker: starting (interval {}m0s, system user made when first needed)",
                minutes);
  // The tests run the passes themselves, each at the time they give.
  if (TestHooksOn(s)) return;
  scheduler::Worker worker;
  worker.name = "payout-reconciliation";
  worker.period = std::chrono::minutes(minutes);
  worker.first = scheduler::Duration::zero();
  auto first = std::make_shared<std::atomic<bool>>(true);
  s.scheduler->Add(worker, [w, first](const Context& ctx) { w->Pass(ctx, Time::Now(), first->exchange(false)); });
}

void RegisterBillingTestHooks(http::Router& root, const Services& s) {
  if (!TestHooksOn(s) || !s.payout_turns) return;
  root.Post("/__e2e/billing/fail-settles", [&s](http::Ctx& c) -> Error {
    s.payout_turns->faults().FailSettles(std::atoi(c.Query("n", "1").c_str()));
    return c.SendString("armed");
  });
  // Holds the next payout at a stage ("before-transfer", "after-transfer";
  // anything else releases it) until the test kills the process.
  root.Post("/__e2e/billing/hold", [&s](http::Ctx& c) -> Error {
    using Stage = payout::Faults::Stage;
    const std::string at = c.Query("at");
    s.payout_turns->faults().HoldAt(at == "before-transfer"  ? Stage::kBeforeTransfer
                                    : at == "after-transfer" ? Stage::kAfterTransfer
                                                             : Stage::kNone);
    return c.SendString("armed");
  });
  root.Get("/__e2e/billing/held", [&s](http::Ctx& c) -> Error {
    using Stage = payout::Faults::Stage;
    const Stage held = s.payout_turns->faults().Held();
    return c.SendString(held == Stage::kBeforeTransfer  ? "before-transfer"
                        : held == Stage::kAfterTransfer ? "after-transfer"
                                                        : "");
  });
  root.Post("/__e2e/billing/reconcile", [&s](http::Ctx& c) -> Error {
    auto w = MakeWorker(s, false);
    if (!w) return http::Fail(503, "the reconciliation worker is off");
    const int64_t at = std::strtoll(c.Query("at").c_str(), nullptr, 10);
    w->Pass(c.RequestContext(), at > 0 ? Time::FromUnix(at) : Time::Now(), false);
    return c.SendString("passed");
  });
}

}  // namespace nq::bountyroutes
