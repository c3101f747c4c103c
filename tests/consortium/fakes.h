// Stand-ins for what federation gives: keys from a fixed seed, a ledger that
// keeps its appends in memory, and a relay that refuses the tenants it is told
// to and records what it sends.
#pragma once

#include <algorithm>

#include "consortium/fixed_event.h"
#include "core/federation.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nq::consortium::testing {

class FakeKeys final : public federation::InstallationKeys {
 public:
  explicit FakeKeys(Uuid primary = Uuid()) : key_(ed25519::PrivateKey::FromSeed(FixedSeed()).value()), primary_(primary) {}
  std::shared_ptr<const ed25519::PrivateKey> SigningKey() const override { return key_; }
  // Every byte is 9. The key is unrelated to the signing key, and no private half is kept here.
  std::optional<federation::X25519PublicKey> EncryptionPublicKey() const override {
    federation::X25519PublicKey k{};
    k.fill(9);
    return k;
  }
  Uuid PrimaryTenant() const override { return primary_; }

 private:
  std::shared_ptr<const ed25519::PrivateKey> key_;
  Uuid primary_;
};

class FakeLedger final : public federation::ConsortiumLedger {
 public:
  struct Entry {
    std::string key, value;
    Uuid consortium;
  };
  bool Configured() const override { return true; }
  Error CreateDatabase(const Context&, const Uuid& consortium) const override {
    std::lock_guard lock(mu_);
    // The failure is decided before the insert, so a failed creation leaves no database and later
    // appends still find none. Creating the same one twice is harmless, since dbs_ is a set.
    if (fail_create_) return NewError("ledger down");
    dbs_.insert(consortium);
    return Error();
  }
  Result<int64_t> Append(const Context&, std::string_view key, std::string_view value,
                         const Uuid& consortium) const override {
    std::lock_guard lock(mu_);
    if (!dbs_.count(consortium)) return NewError("database c_" + consortium.String() + " does not exist");
    entries_.push_back({std::string(key), std::string(value), consortium});
    // The transaction id is the entry's position counted from 1, across all consortiums.
    // ScanPrefixEntries gives the same number as i + 1, and VerifyProof accepts it because it is
    // above zero.
    return static_cast<int64_t>(entries_.size());
  }
  Error Ping(const Context&) const override { return Error(); }
  Result<std::vector<federation::ScanEntry>> ScanPrefixEntries(const Context&, std::string_view prefix,
                                                               const Uuid& consortium) const override {
    std::lock_guard lock(mu_);
    std::vector<federation::ScanEntry> out;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.consortium == consortium && e.key.starts_with(prefix))
        out.push_back({e.key, e.value, static_cast<int64_t>(i + 1)});
    }
    // Entries come out in key order, not append order. The order among entries with equal keys is
    // unspecified, as std::sort is not stable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }
  Error VerifyProof(const Context&, int64_t tx, const Uuid&) const override {
    // Only the sign is checked: 99 passes even on an empty ledger.
    if (tx <= 0) return NewError("invalid txID " + std::to_string(tx));
    return Error();
  }
  Error CreateTenantDatabase(const Context&, const Uuid&) const override { return Error(); }
  Result<int64_t> AppendTenant(const Context&, std::string_view, std::string_view, const Uuid&) const override {
    // Nothing is stored for tenant databases, so Entries shows consortium appends only.
    return int64_t{0};
  }
  Error VerifyTenantProof(const Context&, int64_t, const Uuid&) const override { return Error(); }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void FailCreate(bool f) {
    std::lock_guard lock(mu_);
    fail_create_ = f;
  }

 private:
  mutable std::mutex mu_;
  mutable std::set<Uuid> dbs_;
  mutable std::vector<Entry> entries_;
  bool fail_create_ = false;
};

class FakeRelay final : public federation::Relay {
 public:
  struct Envelope {
    std::string broker, sender, recipient, consortium, sealed;
  };
  explicit FakeRelay(std::set<std::string> without_key = {}) : without_key_(std::move(without_key)) {}
  bool Present() const override { return true; }
  Result<federation::X25519PublicKey> GetEncryptionKey(const Context&, std::string_view, std::string_view tenant) const override {
    std::lock_guard lock(mu_);
    // This check comes first, so a tenant in both sets gets the lasting refusal, not the
    // kUnavailable one that tells of a broker out of reach.
    if (without_key_.count(std::string(tenant))) return NewError("tenant " + std::string(tenant) + " has no encryption key registered");
    if (down_.count(std::string(tenant))) return NewError(ErrorKind::kUnavailable, "could not reach broker: pki lookup returned 503");
    return federation::X25519PublicKey{};
  }
  // The broker cannot be reached for what goes to `tenant` (or again can).
  void SetDown(const std::string& tenant, bool down) {
    std::lock_guard lock(mu_);
    if (down) {
      down_.insert(tenant);
    } else {
      down_.erase(tenant);
    }
  }
  Result<std::string> EncryptPayload(const federation::X25519PublicKey&, std::string_view bytes) const override {
    // The key is ignored and the plaintext stays readable after the prefix, so a test can compare
    // Envelope::sealed directly.
    return "sealed:" + std::string(bytes);
  }
  Result<Sent> SendEnvelope(const Context&, std::string_view broker, std::string_view sender, std::string_view recipient,
                            std::string_view consortium, std::string_view sealed) const override {
    std::lock_guard lock(mu_);
    // The views are copied into strings because the record outlives the caller's buffers.
    sent_.push_back({std::string(broker), std::string(sender), std::string(recipient), std::string(consortium),
                     std::string(sealed)});
    return Sent{"m" + std::to_string(sent_.size()), 1};
  }
  std::vector<Envelope> SentEnvelopes() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  // without_key_ is set at construction and not changed afterwards, while down_ changes under mu_.
  std::set<std::string> without_key_, down_;
  mutable std::mutex mu_;
  mutable std::vector<Envelope> sent_;
};

}  // namespace nq::consortium::testing
