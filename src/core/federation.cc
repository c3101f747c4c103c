/*
 * Supplies inert implementations of the federation interfaces, plus two broker errors. The No...
 * functions each return one shared, stateless object, so code can hold a reference instead of
 * testing for null. The objects don't all behave alike: the ledgers and the directory accept calls
 * and do nothing, while the relay's operations fail.
 */
#include "core/federation.h"

namespace nq::federation {
namespace {

// Both keys are reported as absent, so callers must test the pointer and the optional before use.
class InertKeys final : public InstallationKeys {
 public:
  std::shared_ptr<const ed25519::PrivateKey> SigningKey() const override { return nullptr; }
  std::optional<X25519PublicKey> EncryptionPublicKey() const override { return std::nullopt; }
  Uuid PrimaryTenant() const override { return Uuid(); }
};

// Writes succeed with number 0 and proofs succeed without any check. Success here doesn't mean
// that something was stored; Configured() is what tells a caller so.
class InertLedger final : public ConsortiumLedger {
 public:
  bool Configured() const override { return false; }
  Error Ping(const Context&) const override { return Error(); }
  Error CreateDatabase(const Context&, const Uuid&) const override { return Error(); }
  Result<int64_t> Append(const Context&, std::string_view, std::string_view, const Uuid&) const override {
    return int64_t{0};
  }
  Result<std::vector<ScanEntry>> ScanPrefixEntries(const Context&, std::string_view, const Uuid&) const override {
    return std::vector<ScanEntry>{};
  }
  Error VerifyProof(const Context&, int64_t, const Uuid&) const override { return Error(); }
  Error CreateTenantDatabase(const Context&, const Uuid&) const override { return Error(); }
  Result<int64_t> AppendTenant(const Context&, std::string_view, std::string_view, const Uuid&) const override {
    return int64_t{0};
  }
  Error VerifyTenantProof(const Context&, int64_t, const Uuid&) const override { return Error(); }
};

// Noop() plays the part that Configured() has above, with the opposite sense: true means that
// nothing is written.
class InertAuditLedger final : public AuditLedger {
 public:
  bool Noop() const override { return true; }
  Result<int64_t> Write(const Context&, std::string_view, std::string_view) const override { return int64_t{0}; }
  Error VerifyProof(const Context&, int64_t) const override { return Error(); }
};

// Each operation that would yield a key, a payload or a sent envelope returns an error of kind
// kUnavailable, so no caller goes on with an empty value. Present() lets callers find out
// beforehand.
class InertRelay final : public Relay {
 public:
  bool Present() const override { return false; }
  Result<X25519PublicKey> GetEncryptionKey(const Context&, std::string_view, std::string_view) const override {
    return Unavailable();
  }
  Result<std::string> EncryptPayload(const X25519PublicKey&, std::string_view) const override {
    return Unavailable();
  }
  Result<Sent> SendEnvelope(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                            std::string_view) const override {
    return Unavailable();
  }

 private:
  static Error Unavailable() {
    static const Error e = NewError(ErrorKind::kUnavailable, "relay is not available on this installation");
    return e;
  }
};

// Publishing and unpublishing report success without effect, and Fetch returns a value-initialised
// result.
class InertDirectory final : public DirectoryPublisher {
 public:
  Error Publish(const Context&, std::string_view, const Entry&) const override { return Error(); }
  Error Unpublish(const Context&, std::string_view, const Uuid&) const override { return Error(); }
  Fetched Fetch(const Context&, std::string_view) const override { return {}; }
  void InvalidateCache() const override {}
};

}  // namespace

// Returns the same error value on each call, which Error::Is needs because it compares identity,
// not text. A wrapped copy still matches; a new error with the same words doesn't.
const Error& ErrBrokerUnauthorized() {
  static const Error e = NewError(ErrorKind::kUnavailable, "broker rejected this instance's credentials");
  return e;
}
// Has the same kind as the error above, so only Is, not Kind(), tells the two apart.
const Error& ErrBrokerUnreachable() {
  static const Error e = NewError(ErrorKind::kUnavailable, "could not reach broker");
  return e;
}

// The object is built on the first call, once even with several threads, and lasts until program
// exit, so the reference may be kept.
const InstallationKeys& NoKeys() {
  static const InertKeys k;
  return k;
}
const ConsortiumLedger& NoLedger() {
  static const InertLedger l;
  return l;
}
const AuditLedger& NoAuditLedger() {
  static const InertAuditLedger l;
  return l;
}
const Relay& NoRelay() {
  static const InertRelay r;
  return r;
}
const DirectoryPublisher& NoDirectory() {
  static const InertDirectory d;
  return d;
}

}  // namespace nq::federation
