// The payout reconciliation retry worker: a scheduler task that makes one pass
// at start and one every interval, and mails the operator when too many drift
// rows stay open (at once on crossing the threshold, then once per cooldown).
#include "accounts/email/sender.h"
#include "accounts/slot.h"
#include "api/bounty/routes.h"
#include "bounty/reconcile.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "core/mutex.h"

#include <map>
#include <memory>

namespace nq::bountyroutes {
namespace {

struct AlertState {
  nq::Mutex mu;
  std::optional<Time> last_alerted GUARDED_BY(mu);
  bool below_threshold GUARDED_BY(mu) = false;

  bool ShouldAlert(Time now, int64_t count, int64_t threshold, int64_t cooldown_ns) {
    nq::MutexLock l(mu);
    if (count < threshold) {
      below_threshold = true;
      return false;
    }
    if (!below_threshold && last_alerted && now.Sub(*last_alerted) < cooldown_ns) return false;
    last_alerted = now;
    below_threshold = false;
    return true;
  }
};

struct Worker {
  const Services* s;
  Uuid system_user;
  int64_t threshold = 0;
  std::string recipient, dashboard;
  std::shared_ptr<AlertState> alerts = std::make_shared<AlertState>();
  bool first = true;

  void Pass(const Context& ctx) {
    const bool at_start = first;
    first = false;
    auto n = reconcile::RetryOnce(ctx, *s->db, system_user, Time::Now());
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
    Alert(ctx);
  }

  void Alert(const Context& ctx) {
    if (threshold <= 0 || recipient.empty() || !s->accounts || !s->accounts->mailer) return;
    auto open = reconcile::OpenCount(ctx, *s->db);
    if (!open.ok()) {
      linelog::Info("[!] reconciliation alert: OpenCount: {}", open.error().Message());
      return;
    }
    if (!alerts->ShouldAlert(Time::Now(), *open, threshold, int64_t{3600} * 1000000000)) return;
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

}  // namespace

void StartReconciliationWorker(const Services& s) {
  if (!s.db || !s.scheduler || !s.options) return;
  const ServeOptions& o = *s.options;
  if (o.reconciliation_retry_interval <= 0) return;
  auto user = reconcile::EnsureSystemUser(Context::Background(), *s.db);
  if (!user.ok()) {
    linelog::Info("[!] reconciliation retry worker: system user setup failed ({}); worker disabled",
                  user.error().Message());
    return;
  }
  auto w = std::make_shared<Worker>();
  w->s = &s;
  w->system_user = *user;
  if (o.reconciliation_alert_threshold > 0 && !o.reconciliation_alert_email.empty()) {
    if (s.accounts && s.accounts->mailer) {
      w->threshold = o.reconciliation_alert_threshold;
      w->recipient = o.reconciliation_alert_email;
      std::string base = o.public_url;
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) w->dashboard = base + "/admin/reconciliation/";
      linelog::Info("[-] reconciliation alert: enabled (threshold={}, recipient={})", w->threshold, w->recipient);
    } else {
      linelog::Info("[!] reconciliation alert: requested but no Resend key configured; alerts disabled");
    }
  }
  const auto interval = std::chrono::minutes(o.reconciliation_retry_interval);
  linelog::Info("[-] reconciliation retry worker: starting (interval {}m0s, system user {})",
                o.reconciliation_retry_interval, user->String());
  scheduler::Worker spec;
  spec.name = "payout-reconciliation";
  spec.period = interval;
  spec.first = scheduler::Duration::zero();
  s.scheduler->Add(spec, [w](const Context& ctx) { w->Pass(ctx); });
}

}  // namespace nq::bountyroutes
