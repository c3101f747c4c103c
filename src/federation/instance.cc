/*
 * Keeps the tenant behind one atomic pointer, where null means none is set yet, and the broker
 * status behind a lock, so the fields of one registration attempt change together and Get copies
 * them as a consistent set.
 */
#include "federation/instance.h"

namespace nq::federation {

std::string InstanceIdentity::InstanceTenantID() const {
  auto t = tenant_.load();
  return t ? t->String() : std::string();
}

Uuid InstanceIdentity::PrimaryTenantID() const {
  auto t = tenant_.load();
  return t ? *t : Uuid();
}

void InstanceIdentity::SetTenant(const Uuid& id) { tenant_.store(std::make_shared<const Uuid>(id)); }

void BrokerState::SetBrokerURL(std::string url) {
  WriterLock lk(mu_);
  s_.broker_url = std::move(url);
}

void BrokerState::RecordBrokerRegistration(const Error& err) {
  WriterLock lk(mu_);
  s_.last_attempt = Time::Now().UTC();
  s_.registered = !err;
  s_.last_error = err ? err.Message() : std::string();
}

BrokerStatus BrokerState::Get() const {
  ReaderLock lk(mu_);
  return s_;
}

}  // namespace nq::federation
