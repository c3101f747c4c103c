/*
 * Turns a public form submission into one HTML e-mail to a fixed mailbox. Submit parses the body,
 * drops robots, checks type, address and lengths, and only then asks the resolver for a sender.
 * Render escapes the submitted texts and lays them out for one of two forms, contact or
 * newsletter; the submitter's bare address travels with the mail to the sender. No state is kept
 * between requests.
 */
#include "api/contact/contact_route.h"

#include "accounts/email/sender.h"
#include "accounts/email/templates.h"
#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/strings.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nq::accounts {
namespace {

constexpr const char* kContactMailbox = "contact@norquill.com";
constexpr const char* kSiteLabel = "Norquill";

// `type` selects the form and what it requires, and `website` is the trap field: any text in it
// ends the request early. Neither is put into the mail.
struct ContactInput {
  std::string type, name, email, company, interest, message, website;
};
NQ_BODY_FIELDS(ContactInput, type, name, email, company, interest, message, website)

// The bare address of one mailbox ("a@b.c" or "Name <a@b.c>"); empty when it
// is not one.
std::string BareAddress(std::string_view v) {
  std::string_view addr = v;
  if (const auto open = v.rfind('<'); open != std::string_view::npos) {
    if (v.back() != '>') return "";
    addr = v.substr(open + 1, v.size() - open - 2);
    if (v.substr(0, open).find_first_of("<>@") != std::string_view::npos) return "";
  }
  // Blanks, line breaks, commas and semicolons are refused, so the result cannot be a list of
  // addresses or run over into a second line.
  if (addr.find_first_of(" \t\r\n<>,;\"") != std::string_view::npos) return "";
  return reqbody::detail::IsEmail(addr) ? std::string(addr) : "";
}

// Trims before escaping, so a field of blanks comes out empty and Render can show its placeholder
// for it.
std::string Clean(std::string_view v) { return email::EscapeHTML(strings::Trim(v)); }

// Must run after Clean: escaping afterwards would turn the inserted tags into visible text. Only
// '\n' is replaced; a '\r' before it stays.
std::string LineBreaks(std::string s) {
  std::string out;
  for (char ch : s) out += ch == '\n' ? std::string("<br>") : std::string(1, ch);
  return out;
}

constexpr const char* kPageOpen =
    "<!DOCTYPE html><html><body style=\"margin:0;padding:24px;background:#0C1116;color:#E5E7EB;"
    "font-family:Inter,sans-serif\">";
constexpr const char* kPageClose = "</body></html>";

// Takes the already validated address apart from the raw input, because `in.email` may still carry
// a display name. The newsletter form uses the address alone.
email::Rendered Render(const ContactInput& in, const std::string& address, bool newsletter) {
  const std::string addr = email::EscapeHTML(address);
  if (newsletter) {
    return {fmt::format("[{}] Newsletter subscription \u00b7 {}", kSiteLabel, addr),
            fmt::format("{}<h2 style=\"color:#1DE9B6\">Newsletter subscription</h2>"
                        "<p><strong>Email:</strong> <span style=\"font-family:monospace\">{}</span></p>"
                        "<p style=\"color:#9CA3AF;font-size:12px\">Submitted via the {} footer subscribe form.</p>{}",
                        kPageOpen, addr, kSiteLabel, kPageClose)};
  }
  const std::string name = Clean(in.name), company = Clean(in.company), interest = Clean(in.interest);
  auto value = [](const std::string& v) {
    return v.empty() ? std::string("<em style=\"color:#9CA3AF\">(not provided)</em>") : v;
  };
  // Inserts the value as it stands, since some values hold markup; callers must pass text that is
  // already escaped.
  auto row = [](std::string_view label, const std::string& v) {
    return fmt::format("<tr><td style=\"color:#9CA3AF;padding:4px 12px 4px 0\">{}</td><td>{}</td></tr>", label, v);
  };
  // An empty interest becomes "General Inquiry" in the subject, while the table row shows "(not
  // provided)". Name and message need no placeholder, as Submit refuses them when blank.
  return {fmt::format("[{}] {} \u2014 {}", kSiteLabel, interest.empty() ? "General Inquiry" : interest, name),
          fmt::format("{}<h2 style=\"color:#1DE9B6\">Contact form submission</h2><table>{}{}{}{}</table>"
                      "<h3 style=\"color:#1DE9B6\">Message</h3>"
                      "<div style=\"background:#212121;border:1px solid #27313C;border-radius:8px;padding:16px;"
                      "line-height:1.5\">{}</div>"
                      "<p style=\"color:#9CA3AF;font-size:12px\">Reply directly to this email to respond to the "
                      "sender.</p>{}",
                      kPageOpen, row("Name", name),
                      row("Email", "<span style=\"font-family:monospace\">" + addr + "</span>"),
                      row("Organization", value(company)), row("Interest", value(interest)),
                      LineBreaks(Clean(in.message)), kPageClose)};
}

Error Submit(http::Ctx& c, const SenderResolver& resolve) {
  ContactInput in;
  if (Error e = reqbody::Parse(c, in)) return http::Fail(400, "invalid json", e);
  // The robots' trap: answered like a delivery, nothing sent.
  if (!strings::Trim(in.website).empty()) return c.JSON(200, nlohmann::json{{"ok", true}});
  const std::string type(strings::Trim(in.type));
  if (type != "contact" && type != "newsletter") return http::Fail(400, "invalid type");
  // The limit counts the bytes as received, surrounding blanks included. A longer text is treated
  // like a malformed one, so both get the same answer.
  const std::string address = in.email.size() > 320 ? "" : BareAddress(strings::Trim(in.email));
  if (address.empty()) return http::Fail(400, "invalid email");
  // Limits are in bytes of the untrimmed fields, so text outside ASCII reaches them with fewer
  // characters. They hold for both forms.
  if (in.name.size() > 200 || in.company.size() > 200 || in.interest.size() > 100 || in.message.size() > 5000) {
    return http::Fail(400, "field too long");
  }
  const bool newsletter = type == "newsletter";
  if (!newsletter && (strings::Trim(in.name).empty() || strings::Trim(in.message).empty())) {
    return http::Fail(400, "name and message are required");
  }
  // The resolver itself may be empty, and calling an empty std::function throws, hence the test.
  // It is asked anew for each submission, and the shared pointer keeps the sender alive until the
  // send is over.
  std::shared_ptr<const email::Sender> sender = resolve ? resolve(c.RequestContext()) : nullptr;
  if (!sender) return http::Fail(503, "contact endpoint not configured");
  email::Rendered mail = Render(in, address, newsletter);
  // A failed send is logged and answered 502; the submission is not queued for another try.
  if (Error e = sender->SendNotification(c.RequestContext(), kContactMailbox, mail.subject, mail.html, address)) {
    linelog::Warn("[contact] send failed: {}", e.Message());
    return http::Fail(502, "could not deliver message", e);
  }
  return c.JSON(200, nlohmann::json{{"ok", true}});
}

}  // namespace

void RegisterContactRoute(http::Router& api, SenderResolver resolve) {
  api.Post("/contact/", http::Bind(Submit, std::move(resolve)));
}

}  // namespace nq::accounts
