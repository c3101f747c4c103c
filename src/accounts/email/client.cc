/*
 * Sends each kind of message through one Resend client. The fixed messages are rendered by the
 * template functions first, while a notification arrives with its subject and HTML ready; all of
 * them then meet in the private Send, which adds the sender address.
 */
#include "accounts/email/sender.h"
#include "accounts/email/templates.h"

namespace nq::email {

// resend_ keeps a reference to `http`, so the HTTP client must outlive this object.
Client::Client(const net::HttpClient& http, std::string api_key, std::string base_url)
    : resend_(http, std::move(api_key), std::move(base_url)) {}

Error Client::Send(const Context& ctx, const std::string& to, std::string subject, std::string html,
                   std::optional<std::string> reply_to) const {
  // The values follow the field order of ResendEmail. The list of recipients holds just `to`.
  ResendEmail e{kFrom, {to}, std::move(subject), std::move(html), std::move(reply_to)};
  auto id = resend_.Send(ctx, e);  // the id is not kept
  return id.error();
}

Result<std::string> Client::GetEmailStatus(const Context& ctx, const std::string& resend_id) const {
  return resend_.LastEvent(ctx, resend_id);
}

Error Client::SendInvite(const Context& ctx, const std::string& to, const std::string& role_template,
                         const std::string& link) const {
  // The link is passed unescaped, since the template escapes it; escaping it here too would spoil
  // its ampersands.
  Rendered r = RenderInvite(role_template, link);
  return Send(ctx, to, std::move(r.subject), std::move(r.html), std::nullopt);
}

Error Client::SendNotification(const Context& ctx, const std::string& to, const std::string& subject,
                               const std::string& html_body, const std::string& reply_to) const {
  std::optional<std::string> rt;
  // An unset optional makes the Resend client leave reply_to out of the request, where an empty
  // string would be sent as a value.
  if (!reply_to.empty()) rt = reply_to;
  return Send(ctx, to, subject, html_body, std::move(rt));
}

Error Client::SendPasswordReset(const Context& ctx, const std::string& to, const std::string& link) const {
  Rendered r = RenderPasswordReset(link);
  return Send(ctx, to, std::move(r.subject), std::move(r.html), std::nullopt);
}

Error Client::SendReconciliationAlert(const Context& ctx, const std::string& to, int64_t open_count,
                                      const std::map<std::string, int64_t>& by_state,
                                      const std::string& dashboard_url) const {
  Rendered r = RenderReconciliationAlert(open_count, by_state, dashboard_url);
  return Send(ctx, to, std::move(r.subject), std::move(r.html), std::nullopt);
}

}  // namespace nq::email
