// A small client of the Resend e-mail API: sending one message and reading a
// sent message back by its id. Every call goes through the program's outbound
// HTTP client with the caller's context; the API key travels only in the
// Authorization header and never appears in an error text.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::net {
class HttpClient;
}

namespace nq::email {

// The provider's documented API address, used unless NQDB_RESEND_BASE_URL says
// otherwise.
inline constexpr const char* kDefaultResendBaseURL = "https://api.resend.com";

// The given base address (the test hook NQDB_RESEND_BASE_URL) when not empty,
// else the default. Settled once by whoever builds the mail service; clients
// take the result as an argument.
std::string ResendBaseURL(std::string_view given);

// One send request. `reply_to` is sent only when set.
struct ResendEmail {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string html;
  std::optional<std::string> reply_to;
};

// An answer of the API outside 2xx: its status and the message it gave.
class ResendError : public ErrorBase {
 public:
  ResendError(int status, std::string message) : status_(status), message_(std::move(message)) {}
  int Status() const { return status_; }
  std::string Message() const override;
  const char* TypeName() const override { return "*resend.Error"; }

 private:
  int status_;
  std::string message_;
};

class ResendClient {
 public:
  // `base_url` without the API paths; a trailing "/" is ignored.
  ResendClient(const net::HttpClient& http, std::string api_key, std::string base_url);

  // Sends the message; the id that the API gave it.
  Result<std::string> Send(const Context& ctx, const ResendEmail& e) const;
  // The latest delivery event of a sent message ("delivered", "bounced", ...),
  // as the API reports it; empty when it reports none.
  Result<std::string> LastEvent(const Context& ctx, const std::string& id) const;

 private:
  // One API call: the parsed JSON of a 2xx answer (null when it is not JSON),
  // else the API's error; `what` names the call in transport errors.
  Result<nlohmann::json> Call(const Context& ctx, std::string method, std::string path, std::string body,
                              std::string_view what) const;

  const net::HttpClient& http_;
  std::string api_key_;
  std::string base_url_;
};

}  // namespace nq::email
