// Ledgers in memory for the review and the export: each consortium's entries
// in key order with their transaction ids, and proof checks that fail for the
// transactions they are told to. Filled before use, read by one test thread.
#pragma once

#include "core/federation.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace nq::ledgerreview::testing {

inline Error ProofFails(int64_t tx) {
  return NewError("verify proof " + std::to_string(tx) + ": <proof> & root do not match");
}

class FakeConsortiumLedger final : public federation::ConsortiumLedger {
 public:
  // Stores `value` under `key` in the consortium's database; its transaction id.
  int64_t Put(const Uuid& consortium, const std::string& key, const std::string& value) {
    dbs_[consortium][key] = {value, next_};
    return next_++;
  }
  std::set<int64_t> failing;
  bool fail_scan = false;
  // The tenant databases whose proofs were asked for.
  mutable std::vector<std::pair<Uuid, int64_t>> tenant_proofs;

  bool Configured() const override { return true; }
  Error Ping(const Context&) const override { return Error(); }
  Error CreateDatabase(const Context&, const Uuid&) const override { return Error(); }
  Result<int64_t> Append(const Context&, std::string_view, std::string_view, const Uuid&) const override {
    return NewError("not used");
  }
  Result<std::vector<federation::ScanEntry>> ScanPrefixEntries(const Context&, std::string_view prefix,
                                                               const Uuid& consortium) const override {
    if (fail_scan) return NewError(ErrorKind::kUnavailable, "ledger server unreachable");
    std::vector<federation::ScanEntry> out;
    auto db = dbs_.find(consortium);
    if (db == dbs_.end()) return out;
    for (const auto& [key, v] : db->second) {
      if (key.starts_with(prefix)) out.push_back({key, v.first, v.second});
    }
    return out;
  }
  Error VerifyProof(const Context&, int64_t tx, const Uuid&) const override { return Check(tx); }
  Error CreateTenantDatabase(const Context&, const Uuid&) const override { return Error(); }
  Result<int64_t> AppendTenant(const Context&, std::string_view, std::string_view, const Uuid&) const override {
    return NewError("not used");
  }
  Error VerifyTenantProof(const Context&, int64_t tx, const Uuid& tenant) const override {
    tenant_proofs.emplace_back(tenant, tx);
    return Check(tx);
  }

 private:
  Error Check(int64_t tx) const {
    if (tx <= 0) return NewError("invalid txID " + std::to_string(tx));
    return failing.count(tx) ? ProofFails(tx) : Error();
  }
  std::map<Uuid, std::map<std::string, std::pair<std::string, int64_t>>> dbs_;
  int64_t next_ = 1;
};

class FakeAuditLedger final : public federation::AuditLedger {
 public:
  std::set<int64_t> failing;
  bool Noop() const override { return false; }
  Result<int64_t> Write(const Context&, std::string_view, std::string_view) const override {
    return NewError("not used");
  }
  Error VerifyProof(const Context&, int64_t tx) const override {
    if (tx <= 0) return NewError("invalid txID " + std::to_string(tx));
    return failing.count(tx) ? ProofFails(tx) : Error();
  }
};

}  // namespace nq::ledgerreview::testing
