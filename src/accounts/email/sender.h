// Outgoing e-mail. `Sender` is what callers send through; `Client` is its one
// implementation, over one Resend API key. `Mailer` holds the start-up sender
// and answers `Resolve`: the sender for one operation, or none when e-mail is
// switched off. Messages go out at once: no queue, no retry, no record.
#pragma once

#include "core/mutex.h"
#include "accounts/email/resend.h"
#include "core/context.h"
#include "core/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nq::net {
class HttpClient;
}

namespace nq::email {

// The sender of every message.
inline constexpr const char* kFrom = "Norquill <no-reply@norquill.io>";

class Sender {
 public:
  virtual ~Sender() = default;

  // The latest delivery event of a sent message, unchanged.
  virtual Result<std::string> GetEmailStatus(const Context& ctx, const std::string& resend_id) const = 0;
  virtual Error SendInvite(const Context& ctx, const std::string& to, const std::string& role_template,
                           const std::string& link) const = 0;
  // Sends `subject` and `html_body` as given; `reply_to` only when not empty.
  virtual Error SendNotification(const Context& ctx, const std::string& to, const std::string& subject,
                                 const std::string& html_body, const std::string& reply_to) const = 0;
  virtual Error SendPasswordReset(const Context& ctx, const std::string& to, const std::string& link) const = 0;
  virtual Error SendReconciliationAlert(const Context& ctx, const std::string& to, int64_t open_count,
                                        const std::map<std::string, int64_t>& by_state,
                                        const std::string& dashboard_url) const = 0;
};

// The Resend-backed sender. Immutable once built; safe to share between tasks.
// A refused or failed request returns the Resend client's error unchanged.
class Client final : public Sender {
 public:
  Client(const net::HttpClient& http, std::string api_key, std::string base_url);

  Result<std::string> GetEmailStatus(const Context& ctx, const std::string& resend_id) const override;
  Error SendInvite(const Context& ctx, const std::string& to, const std::string& role_template,
                   const std::string& link) const override;
  Error SendNotification(const Context& ctx, const std::string& to, const std::string& subject,
                         const std::string& html_body, const std::string& reply_to) const override;
  Error SendPasswordReset(const Context& ctx, const std::string& to, const std::string& link) const override;
  Error SendReconciliationAlert(const Context& ctx, const std::string& to, int64_t open_count,
                                const std::map<std::string, int64_t>& by_state,
                                const std::string& dashboard_url) const override;

 private:
  Error Send(const Context& ctx, const std::string& to, std::string subject, std::string html,
             std::optional<std::string> reply_to) const;

  ResendClient resend_;
};

// Reads the Resend key of the platform configuration record as it is now.
using ResendKeyReader = std::function<Result<std::string>(const Context&)>;

// The key reader over a reader of the record (Services::platform_config): its
// `ResendAPIKey`, or the read's error.
template <class RecordReader>
ResendKeyReader ResendKeyFromRecord(RecordReader read) {
  return [read = std::move(read)](const Context& ctx) -> Result<std::string> {
    auto rec = read(ctx);
    if (!rec) return rec.error();
    return (*rec)->ResendAPIKey;
  };
}

class Mailer {
 public:
  // `base_url` is the Resend API address every client of this mailer uses
  // (ResendBaseURL(…) in the server).
  Mailer(const net::HttpClient& http, std::string base_url, ResendKeyReader read_key);

  // Sets the start-up sender from the key the record held at start: a client
  // over a non-empty key, none for an empty one. Only the first call counts.
  void Init(const std::string& api_key);

  // The sender for one operation: a fresh client over the record's key when it
  // holds one, else the start-up sender (possibly none). A failed read of the
  // record is logged and falls back to the start-up sender.
  std::shared_ptr<const Sender> Resolve(const Context& ctx) const;

 private:
  std::shared_ptr<const Sender> Startup() const;

  const net::HttpClient& http_;
  std::string base_url_;
  ResendKeyReader read_key_;
  mutable nq::Mutex mu_;
  bool initialised_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const Sender> startup_ GUARDED_BY(mu_);
};

}  // namespace nq::email
