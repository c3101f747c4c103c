// The installation-wide summary of shares missed while this installation was
// away, per consortium, as the relay inbox reports it. The inbox poller
// merges into it; the missed-data routes read and dismiss entries, each
// caller only those of the consortia its tenant is an active member of.
#pragma once

#include "core/mutex.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nq::consortium {

struct MissedSummary {
  int64_t count = 0;
  std::vector<std::string> senders;
  int64_t since_seq = 0;
};

// Adds a report to a stored entry: counts add up, new senders follow the
// stored ones (each once, in reported order), the smaller sequence wins.
void MergeMissed(MissedSummary& stored, const MissedSummary& reported);

class MissedShares {
 public:
  // Merges a report (keyed by consortium id text): a consortium reported for
  // the first time is stored as reported, others with MergeMissed.
  void Merge(const std::map<std::string, MissedSummary>& summary) EXCLUDES(mu_);
  // The entries of the given consortia: {id: {count, senders, since_seq}}.
  nlohmann::ordered_json Of(const std::vector<Uuid>& consortia) const EXCLUDES(mu_);
  // Removes the entry `id` when it is one of the given consortia.
  void Dismiss(const std::string& id, const std::vector<Uuid>& consortia) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, MissedSummary> entries_ GUARDED_BY(mu_);
};

}  // namespace nq::consortium
