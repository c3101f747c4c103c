/*
 * Hook builds an Entry from each successful audited mutation and gives it to Submit, at once or
 * after the commit. Submit queues it for the writer threads or falls back to the calling thread;
 * both ways end in Write.
 */
#include "audit/writer.h"

#include "core/logger.h"

#include <exception>
#include <utility>

namespace nq::audit {

namespace {

BackgroundWriter<Entry>::Options QueueOptions(const Writer::Options& o) {
  BackgroundWriter<Entry>::Options q;
  q.capacity = o.capacity;
  q.threads = o.threads;
  // Entries handed over during start-up wait for Start (or are written by
  // their caller when the queue is full).
  q.take_before_start = true;
  return q;
}

}  // namespace

Writer::Writer(const Services& s, Options o)
    : services_(s), queue_(QueueOptions(o), [this](Entry& e) { Write(e); }) {}

void Writer::Submit(Entry e) {
  // The fallback below still reads the entry, so it relies on a refused Offer leaving it intact.
  if (queue_.Offer(std::move(e))) return;
  by_caller_.fetch_add(1, std::memory_order_relaxed);
  Write(e);
}

void Writer::Write(const Entry& e) const {
  // Looked up for each entry, so a ledger set in Services after construction is used.
  const federation::AuditLedger& ledger =
      services_.audit_ledger ? *services_.audit_ledger : federation::NoAuditLedger();
  const logger::Logger log = services_.log ? *services_.log : logger::L();
  // An exception is logged here so that it reaches neither a queue thread nor the caller of
  // Submit.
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
    // Taken before the transaction check, while the mutation and its context are still available.
    Entry e = MakeEntry(ctx, m);
    if (!dynamic_cast<const data::TxDriver*>(m.config().driver.get())) {
      w.Submit(std::move(e));
      return err;
    }
    auto tx = m.Tx();
    if (!tx.ok()) return tx.error();
    (*tx)->OnCommit([&w, e = std::move(e)](data::Committer next) -> data::Committer {
      return [&w, e, next = std::move(next)](const Context& c, data::Tx& t) -> Error {
        // The commit runs first, and only its success submits the entry.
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
