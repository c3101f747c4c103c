// The writers of the audit trail and the mutation hook that feeds them.
//
// The hook runs after every mutation of the database client it is installed
// on (and of every client and transaction made from it). For a mutation of an
// audited type that went through it takes an Entry (audit.h) at once; outside
// a transaction the entry is handed to the Writer right away, inside one it
// is handed over by the transaction's commit, so a change that is rolled back
// leaves no trace.
//
// The Writer is a BackgroundWriter (core/background_writer.h): one bounded
// queue drained by a fixed set of threads. Nothing
// handed to it is dropped: when the queue is full, or once the Writer has
// stopped, the thread that hands an entry over writes it itself. Entries
// handed over before Start wait in the queue (or are written by the caller
// when it is full) until Start writes them, so they are written only once the
// services they read (the audit ledger) are settled. Stop writes what is
// queued and joins.
#pragma once

#include "audit/audit.h"
#include "core/background_writer.h"
#include "core/services.h"
#include "data/client.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nq::audit {

class Writer {
 public:
  struct Options {
    std::size_t capacity = 4096;  // queued entries
    int threads = 2;
  };
  // Writes with the audit ledger and the logger of `s` as they are when each
  // entry is written; `s` outlives the Writer.
  explicit Writer(const Services& s) : Writer(s, Options{}) {}
  Writer(const Services& s, Options o);
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes what was queued so far on this thread, then starts the threads; once.
  void Start() { queue_.Start(); }
  // Stops taking entries into the queue, writes what is queued, joins the threads.
  void Stop() { queue_.Stop(); }
  // Queues the entry, or writes it on this thread when the queue is full or
  // the Writer has stopped.
  void Submit(Entry e);

  // Entries written by the thread that handed them over.
  uint64_t WrittenByCaller() const { return by_caller_.load(std::memory_order_relaxed); }

 private:
  void Write(const Entry& e) const;

  const Services& services_;
  std::atomic<uint64_t> by_caller_{0};
  BackgroundWriter<Entry> queue_;  // last: its threads stop before the rest goes
};

// The after hook that records the audited mutations of a client through `w`.
data::Hook Hook(Writer& w);

// Installs Hook(w) on `db`; `w` outlives every use of `db`.
void Install(const data::Client& db, Writer& w);

}  // namespace nq::audit
