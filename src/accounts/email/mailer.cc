/*
 * Chooses the e-mail sender for an operation: a new client over the key read at that moment, or
 * the one kept from start-up. The mutex covers only the start-up state; the key is read without
 * holding it.
 */
#include "accounts/email/sender.h"

#include "core/linelog.h"
#include "core/mutex.h"

namespace nq::email {

Mailer::Mailer(const net::HttpClient& http, std::string base_url, ResendKeyReader read_key)
    : http_(http), base_url_(std::move(base_url)), read_key_(std::move(read_key)) {}

void Mailer::Init(const std::string& api_key) {
  nq::MutexLock lk(mu_);
  if (initialised_) return;
  // Set before the key is checked, so a first call with an empty key also settles the matter:
  // startup_ stays null and later calls do nothing.
  initialised_ = true;
  if (api_key.empty()) {
    linelog::Warn("[email] no Resend API key configured -- email sending disabled");
    return;
  }
  startup_ = std::make_shared<Client>(http_, api_key, base_url_);
  linelog::Info("[email] Resend email client initialised");
}

std::shared_ptr<const Sender> Mailer::Startup() const {
  nq::MutexLock lk(mu_);
  return startup_;
}

std::shared_ptr<const Sender> Mailer::Resolve(const Context& ctx) const {
  if (!read_key_) return Startup();
  auto key = read_key_(ctx);
  if (!key) {
    linelog::Warn("[email] resolve: platform config lookup failed ({}) \xe2\x80\x94 falling back to env-var key",
                  key.error().Message());
    return Startup();
  }
  // Building a client per call lets a changed key take effect with the next operation.
  if (!key->empty()) return std::make_shared<Client>(http_, *key, base_url_);
  return Startup();
}

}  // namespace nq::email
