/*
 * Keeps a running summary of missed shares per consortium, under one mutex. Reports are folded in
 * by id text, while reading and dismissing are limited to the consortia the caller passes.
 */
#include "consortium/missed.h"

#include <algorithm>

namespace nq::consortium {
namespace {
bool Among(const std::string& id, const std::vector<Uuid>& consortia) {
  return std::any_of(consortia.begin(), consortia.end(), [&](const Uuid& c) { return c.String() == id; });
}
}  // namespace

// For example, count 2, senders [a], since_seq 7 merged with 3, [a, b], 4 gives 5, [a, b], 4.
void MergeMissed(MissedSummary& stored, const MissedSummary& reported) {
  stored.count += reported.count;
  for (const std::string& s : reported.senders) {
    if (std::find(stored.senders.begin(), stored.senders.end(), s) == stored.senders.end()) stored.senders.push_back(s);
  }
  stored.since_seq = std::min(stored.since_seq, reported.since_seq);
}

void MissedShares::Merge(const std::map<std::string, MissedSummary>& summary) {
  MutexLock lk(mu_);
  for (const auto& [id, s] : summary) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      entries_.emplace(id, s);
    } else {
      MergeMissed(it->second, s);
    }
  }
}

nlohmann::ordered_json MissedShares::Of(const std::vector<Uuid>& consortia) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  MutexLock lk(mu_);
  for (const auto& [id, s] : entries_) {
    if (!Among(id, consortia)) continue;
    out[id] = {{"count", s.count}, {"senders", s.senders}, {"since_seq", s.since_seq}};
  }
  return out;
}

void MissedShares::Dismiss(const std::string& id, const std::vector<Uuid>& consortia) {
  // An id outside the given consortia is ignored without a word, as is one that has no entry.
  if (!Among(id, consortia)) return;
  MutexLock lk(mu_);
  entries_.erase(id);
}

}  // namespace nq::consortium
