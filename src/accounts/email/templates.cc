/*
 * Builds the subject and HTML body of the invitation, password reset and payout drift messages.
 * Each render function escapes the outside text it puts into the HTML, joins small fragments into
 * the card's content and hands that to a shared page frame. The fragment helpers insert their
 * arguments as they are, so escaping has to happen before they are called, and only once. Subjects
 * are returned as plain text and escaped only where needed for the page title. No state is kept,
 * so the result depends on the arguments alone.
 */
#include "accounts/email/templates.h"

#include <fmt/format.h>

#include <array>

namespace nq::email {

namespace {

constexpr std::string_view kTeal = "#1DE9B6";
constexpr std::string_view kTealBorder = "#27313C";
constexpr std::string_view kRed = "#FF5963";
constexpr std::string_view kMuted = "#9CA3AF";
// The font name is in single quotes because this text goes into a double-quoted style attribute,
// which a double quote would end. The word-break rule lets a long link wrap inside the card.
constexpr std::string_view kLinkStyle =
    "font-family:'SFMono-Regular',Menlo,Consolas,monospace;color:#1DB6E9;word-break:break-all;";
constexpr std::string_view kTextStyle = "margin:0 0 16px;font-size:15px;line-height:1.6;color:#E5E7EB;";

// Payout states listed in the alert, in this order.
constexpr std::array<std::string_view, 2> kAlertStates = {"transfer-ok-debit-failed", "transfer-ok-persist-failed"};
// Only printed in the alert's text; nothing here retries, so the number has to be kept in step
// with the retry worker by hand.
constexpr int kAlertMaxRetries = 5;

// The shared page: a dark background and one centred card holding a heading,
// a muted sub-line and `content`. All arguments are HTML already.
std::string Page(std::string_view title, int width, std::string_view border, std::string_view heading_color,
                 std::string_view heading, std::string_view subline, std::string_view content) {
  // The fields are numbered so that the width can be used twice: 520 sets both the table's width
  // attribute and its max-width. Field 5 is kMuted, not a parameter, so a new argument must keep
  // the numbering in order. A literal brace added to this text has to be doubled, because fmt
  // reads a single one as a field; braces inside the arguments are copied unchanged.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>{0}</title>\n"
      "</head>\n"
      "<body style=\"margin:0;padding:0;background-color:#0C1116;color:#E5E7EB;"
      "font-family:Inter,Helvetica,Arial,sans-serif;\">\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"background-color:#0C1116;\">\n"
      "<tr><td align=\"center\" style=\"padding:40px 16px;\">\n"
      "<table role=\"presentation\" width=\"{1}\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"max-width:{1}px;width:100%;background-color:#212121;border:1px solid {2};border-radius:12px;\">\n"
      "<tr><td style=\"padding:40px;\">\n"
      "<h1 style=\"margin:0 0 8px;font-size:22px;font-weight:700;color:{3};\">{4}</h1>\n"
      "<p style=\"margin:0 0 28px;font-size:14px;color:{5};\">{6}</p>\n"
      "{7}"
      "</td></tr>\n"
      "</table>\n"
      "</td></tr>\n"
      "</table>\n"
      "</body>\n"
      "</html>\n",
      title, width, border, heading_color, heading, kMuted, subline, content);
}

// The one button of a message: a rounded table cell in `color` with dark link text.
std::string Button(std::string_view color, std::string_view href, std::string_view label) {
  // `href` lands inside a double-quoted attribute, so it must come in escaped; the render
  // functions pass it through EscapeHTML first.
  return fmt::format(
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"margin:28px 0;\">\n"
      "<tr><td align=\"center\" style=\"background-color:{0};border-radius:8px;\">"
      "<a href=\"{1}\" target=\"_blank\" style=\"display:inline-block;padding:14px 28px;font-size:15px;"
      "font-weight:600;color:#0C1116;text-decoration:none;\">{2}</a></td></tr>\n"
      "</table>\n",
      color, href, label);
}

std::string Paragraph(std::string_view html) { return fmt::format("<p style=\"{}\">{}</p>\n", kTextStyle, html); }

std::string SmallPrint(std::string_view html) {
  return fmt::format("<p style=\"margin:0;font-size:12px;line-height:1.6;color:{};\">{}</p>\n", kMuted, html);
}

std::string LinkText(std::string_view escaped_link) {
  return fmt::format("<span style=\"{}\">{}</span>", kLinkStyle, escaped_link);
}

}  // namespace

// Works in one pass, so the ampersands it writes are not escaped again: Q&A becomes seven
// characters. Text that is already escaped would be escaped a second time. Both kinds of quote are
// covered, which makes the result usable in attribute values as well as in text.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Rendered RenderInvite(std::string_view role_template, std::string_view link) {
  // Only the exact name "researcher" selects the Exchange label; any other role gets the plain
  // one. The label goes into both the subject and the heading.
  const std::string_view label = role_template == "researcher" ? "Norquill Exchange" : "Norquill";
  // Escaped once and used twice, as the button's target and as the visible URL for readers whose
  // button does not work.
  const std::string href = EscapeHTML(link);
  // The 7 days is fixed wording and is not taken from the link, so it must be changed by hand if
  // the lifetime of invitations changes.
  std::string content =
      Paragraph(fmt::format("You have been invited to join as <strong style=\"color:{};\">{}</strong>.", kTeal,
                            EscapeHTML(role_template))) +
      Paragraph("Click the button below to create your account. This link expires in 7 days.") +
      Button(kTeal, href, "Accept Invitation") +
      SmallPrint("If the button doesn't work, copy this URL:<br>\n" + LinkText(href));
  std::string subject = fmt::format("Welcome to the {}", label);
  std::string html = Page(EscapeHTML(subject), 520, kTealBorder, "#E5E7EB", fmt::format("You're invited to {}", label),
                          "Threat Intelligence Platform", content);
  return {std::move(subject), std::move(html)};
}

Rendered RenderPasswordReset(std::string_view link) {
  const std::string href = EscapeHTML(link);
  std::string content =
      Paragraph("We received a request to reset your password. Click the button below to choose a new one.") +
      Paragraph("This link expires in 1 hour.") + Button(kTeal, href, "Reset Password") +
      SmallPrint("If you didn't request this, you can safely ignore this email.<br><br>\n"
                 "If the button doesn't work, copy this URL:<br>\n" +
                 LinkText(href));
  std::string subject = "Reset your NQ password";
  // The subject doubles as the page title without escaping, which holds only while this fixed text
  // has no HTML special characters. It is moved out after the page is built.
  std::string html = Page(subject, 520, kTealBorder, "#E5E7EB", "Reset your password", "Norquill", content);
  return {std::move(subject), std::move(html)};
}

Rendered RenderReconciliationAlert(int64_t open_count, const std::map<std::string, int64_t>& by_state,
                                   std::string_view dashboard_url) {
  std::string items;
  // Walking the fixed list rather than the map sets the order and limits the lines to these
  // states. With open_count 5 and a map holding 3 for the first state and 2 for an unlisted one,
  // the text says 5 and the list shows only the 3.
  for (std::string_view state : kAlertStates) {
    // The map's default comparison takes only std::string keys, so the view is copied for the
    // lookup.
    auto it = by_state.find(std::string(state));
    if (it == by_state.end() || it->second <= 0) continue;
    items += fmt::format("<li style=\"margin:0 0 6px;\"><span style=\"{}\">{}</span>: <strong>{}</strong></li>\n",
                         kLinkStyle, EscapeHTML(state), it->second);
  }
  // Keeps the list from being empty when no listed state has a positive count.
  if (items.empty()) items = fmt::format("<li style=\"color:{};\">(no detail)</li>\n", kMuted);
  std::string content =
      Paragraph(fmt::format("<strong style=\"color:{};\">{}</strong> unresolved drift row(s) currently open. "
                            "Each row represents\n"
                            "a Stripe transfer that succeeded but the in-app NQX debit or payout-reference "
                            "persistence failed,\n"
                            "so the in-app ledger is out of sync with what the analyst was actually paid.",
                            kRed, open_count)) +
      Paragraph("Breakdown by observed state:") +
      fmt::format("<ul style=\"margin:0 0 16px;padding-left:20px;font-size:15px;line-height:1.6;\">\n{}</ul>\n",
                  items) +
      Paragraph(fmt::format("The retry worker is automatically retrying up to {} times per row with quadratic "
                            "backoff.\n"
                            "Rows that exhaust their retry budget remain open until a human resolves them via the "
                            "admin UI.",
                            kAlertMaxRetries)) +
      Button(kRed, EscapeHTML(dashboard_url), "Open Reconciliation Dashboard");
  // The count comes from open_count as given, not from a sum over by_state.
  std::string subject = fmt::format("[NQ] {} unresolved payout drift rows", open_count);
  std::string html = Page(EscapeHTML(subject), 560, kRed, kRed, "Payout drift over threshold",
                          "Norquill \xe2\x80\x94 bounty payout reconciliation", content);
  return {std::move(subject), std::move(html)};
}

}  // namespace nq::email
