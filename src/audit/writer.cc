#include "audit/writer.h"

#include "core/logger.h"

#include <exception>
#include <utility>

namespace nq::audit {

void Writer::Start() {
  {
    nq::MutexLock lk(mu_);
    if (state_ != State::kWaiting) return;
  }
  // What start-up queued is written here, before any thread runs: a start-up
  // that ends the process (a port in use) then finds no write in flight.
  WriteQueued();
  nq::MutexLock lk(mu_);
  if (state_ != State::kWaiting) return;
  state_ = State::kRunning;
  for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { Loop(); });
}

void Writer::Stop() {
  std::vector<std::thread> threads;
  {
    nq::MutexLock lk(mu_);
    state_ = State::kStopped;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  // What is left was queued while no thread ran.
  WriteQueued();
}

void Writer::WriteQueued() {
  for (;;) {
    Entry e;
    {
      nq::MutexLock lk(mu_);
      if (queue_.empty()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    Write(e);
  }
}

void Writer::Submit(Entry e) {
  {
    nq::MutexLock lk(mu_);
    if (state_ != State::kStopped && queue_.size() < options_.capacity) {
      queue_.push_back(std::move(e));
      cv_.notify_one();
      return;
    }
  }
  by_caller_.fetch_add(1, std::memory_order_relaxed);
  Write(e);
}

void Writer::Loop() {
  for (;;) {
    Entry e;
    {
      nq::MutexLock lk(mu_);
      // Queued entries are written even after Stop, so nothing accepted is lost.
      cv_.wait(lk.native(), [this]() REQUIRES(mu_) { return !queue_.empty() || state_ == State::kStopped; });
      if (queue_.empty()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    Write(e);
  }
}

void Writer::Write(const Entry& e) const {
  const federation::AuditLedger& ledger =
      services_.audit_ledger ? *services_.audit_ledger : federation::NoAuditLedger();
  const logger::Logger log = services_.log ? *services_.log : logger::L();
  try {
    WriteAuditEntry(Context::Background(), e, Sinks{ledger, log});
  } catch (const std::exception& x) {
    log.Warn("audit: could not write audit log row",
             {logger::String("type", e.type), logger::String("op", e.op), logger::String("error", x.what())});
  }
}

data::Hook Hook(Writer& w) {
  return data::AfterHook([&w](const Context& ctx, data::Mutation& m, Error err) -> Error {
    if (err || !IsAudited(m.Desc().name)) return err;
    Entry e = MakeEntry(ctx, m);
    if (!dynamic_cast<const data::TxDriver*>(m.config().driver.get())) {
      w.Submit(std::move(e));
      return err;
    }
    auto tx = m.Tx();
    if (!tx.ok()) return tx.error();
    (*tx)->OnCommit([&w, e = std::move(e)](data::Committer next) -> data::Committer {
      return [&w, e, next = std::move(next)](const Context& c, data::Tx& t) -> Error {
        Error committed = next(c, t);
        if (!committed) w.Submit(e);
        return committed;
      };
    });
    return err;
  });
}

void Install(const data::Client& db, Writer& w) { db.Use({Hook(w)}); }

}  // namespace nq::audit
