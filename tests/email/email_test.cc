// The rendered messages: subjects, product labels, the alert's breakdown and
// the escaping of every value that a caller hands in.
#include "accounts/email/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nq::email {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The role is compared exactly, so "Researcher" with a capital gets the plain label, as does an
// empty role. The role itself is printed as given in each case; for "" the text is just
// "></strong>.".
TEST(InviteMessage, ProductLabelFollowsTheExactResearcherTemplate) {
  struct Case {
    const char* role;
    const char* label;
  };
  for (const Case& c : {Case{"researcher", "Norquill Exchange"}, Case{"Researcher", "Norquill"},
                        Case{"operator", "Norquill"}, Case{"team_member", "Norquill"}, Case{"", "Norquill"}}) {
    SCOPED_TRACE(c.role);
    Rendered r = RenderInvite(c.role, "https://nq.example/invite/?token=abc");
    // The subject has "the" before the label while the heading below has not, so the two texts
    // cannot be built from one shared phrase.
    EXPECT_EQ(r.subject, std::string("Welcome to the ") + c.label);
    EXPECT_THAT(r.html, HasSubstr(std::string(">You're invited to ") + c.label + "</h1>"));
    EXPECT_THAT(r.html, HasSubstr(std::string(">") + c.role + "</strong>."));
  }
}

TEST(InviteMessage, CarriesTheLinkAsButtonAndAsText) {
  // This link has no character that needs escaping, so it can be looked for verbatim, once as the
  // button's href and once as the text to copy.
  Rendered r = RenderInvite("operator", "https://nq.example/invite/?token=abc");
  EXPECT_THAT(r.html, HasSubstr("<!DOCTYPE html>"));
  EXPECT_THAT(r.html, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(r.html, HasSubstr("Threat Intelligence Platform"));
  EXPECT_THAT(r.html, HasSubstr("Click the button below to create your account. This link expires in 7 days."));
  EXPECT_THAT(r.html, HasSubstr("href=\"https://nq.example/invite/?token=abc\""));
  EXPECT_THAT(r.html, HasSubstr(">Accept Invitation</a>"));
  EXPECT_THAT(r.html, HasSubstr("If the button doesn't work, copy this URL:"));
  EXPECT_THAT(r.html, HasSubstr("word-break:break-all;\">https://nq.example/invite/?token=abc</span>"));
  EXPECT_THAT(r.html, HasSubstr("width=\"520\""));
}

TEST(ResetMessage, SubjectTextAndLink) {
  Rendered r = RenderPasswordReset("https://nq.example/reset-password?token=t0k");
  EXPECT_EQ(r.subject, "Reset your NQ password");
  // The fragments are looked for one by one, so their order in the page is not checked. The one
  // with "<br><br>\n" is the exception: it pins two sentences, the break and the newline between
  // them as one piece.
  for (const char* want :
       {">Reset your password</h1>", ">Norquill</p>",
        "We received a request to reset your password. Click the button below to choose a new one.",
        "This link expires in 1 hour.", ">Reset Password</a>",
        "If you didn't request this, you can safely ignore this email.<br><br>\nIf the button doesn't work, copy "
        "this URL:",
        "href=\"https://nq.example/reset-password?token=t0k\"", ">https://nq.example/reset-password?token=t0k</span>"}) {
    EXPECT_THAT(r.html, HasSubstr(want));
  }
}

TEST(Messages, EscapeEveryValueFromTheCaller) {
  // The link holds all five characters that matter in HTML: & " > < and '. Unescaped, the quote
  // would end the href attribute and the rest would become markup.
  const std::string link = "https://nq.example/x?a=1&b=\"><script>alert('x')</script>";
  // Quotes are expected in numeric form, &#34; and &#39;, so switching to an escaper that writes
  // &quot; would fail here although browsers read both alike.
  const std::string escaped = "https://nq.example/x?a=1&amp;b=&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;";
  Rendered invite = RenderInvite("<img src=x onerror=alert(1)>", link);
  Rendered reset = RenderPasswordReset(link);
  // The alert takes part in the href check alone, because it does not show its link as text.
  Rendered alert = RenderReconciliationAlert(1, {}, link);
  for (const Rendered* r : {&invite, &reset, &alert}) {
    EXPECT_THAT(r->html, Not(HasSubstr("<script>")));
    EXPECT_THAT(r->html, HasSubstr("href=\"" + escaped + "\""));
  }
  EXPECT_THAT(invite.html, HasSubstr(">" + escaped + "</span>"));
  EXPECT_THAT(reset.html, HasSubstr(">" + escaped + "</span>"));
  // The role is escaped too. The word "onerror" survives, but as plain text, since the angle
  // brackets around it are gone.
  EXPECT_THAT(invite.html, Not(HasSubstr("<img")));
  EXPECT_THAT(invite.html, HasSubstr("&lt;img src=x onerror=alert(1)&gt;</strong>"));
}

TEST(ReconciliationAlert, BreakdownListsOnlyKnownStatesAboveZero) {
  // Both prefixes stop right before the number, so a case can add the expected count, as in
  // persist + "2</strong>", or use the bare prefix to state that the row is absent at any count.
  const std::string debit = "transfer-ok-debit-failed</span>: <strong>";
  const std::string persist = "transfer-ok-persist-failed</span>: <strong>";
  struct Case {
    const char* name;
    std::map<std::string, int64_t> by_state;
    std::vector<std::string> present, absent;
  };
  // A state with count 0 is treated like a missing one, and "(no detail)" appears when no row is
  // left. For the unknown state the count is checked as well: ">7<" must not appear, so neither
  // its name nor its number leaks into the list. The last case joins both rows into one string,
  // which fixes that debit comes before persist and that nothing stands between them.
  const Case cases[] = {
      {"empty map", {}, {"(no detail)"}, {debit, persist}},
      {"both zero",
       {{"transfer-ok-debit-failed", 0}, {"transfer-ok-persist-failed", 0}},
       {"(no detail)"},
       {debit, persist}},
      {"persist and an unknown state",
       {{"transfer-ok-persist-failed", 2}, {"stripe-missing", 7}},
       {persist + "2</strong>"},
       {"(no detail)", debit, "stripe-missing", ">7<"}},
      {"both, in fixed order",
       {{"transfer-ok-persist-failed", 4}, {"transfer-ok-debit-failed", 1}},
       {debit + "1</strong></li>\n<li style=\"margin:0 0 6px;\"><span style=\"font-family:'SFMono-Regular',Menlo,"
                "Consolas,monospace;color:#1DB6E9;word-break:break-all;\">" +
        persist + "4</strong>"},
       {"(no detail)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total of 3 does not match the counts in any case (4 + 1 is 5, for example): the total
    // and the breakdown are rendered independently, without a check of one against the other.
    Rendered r = RenderReconciliationAlert(3, c.by_state, "https://nq.example/admin/reconciliation/");
    for (const auto& s : c.present) EXPECT_THAT(r.html, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(r.html, Not(HasSubstr(s)));
  }
}

TEST(ReconciliationAlert, SubjectAndFixedText) {
  // The number 12 must reach both the subject and the highlighted figure in the body, here with an
  // empty breakdown.
  Rendered r = RenderReconciliationAlert(12, {}, "https://nq.example/admin/reconciliation/");
  EXPECT_EQ(r.subject, "[NQ] 12 unresolved payout drift rows");
  // The escaped bytes in the second fragment are the UTF-8 form of an em dash, so the message has
  // to be UTF-8 too.
  for (const char* want :
       {">Payout drift over threshold</h1>", "Norquill \xe2\x80\x94 bounty payout reconciliation",
        "color:#FF5963;\">12</strong> unresolved drift row(s) currently open. Each row represents",
        "Breakdown by observed state:", "retrying up to 5 times per row with quadratic backoff.",
        "Rows that exhaust their retry budget remain open until a human resolves them via the admin UI.",
        "href=\"https://nq.example/admin/reconciliation/\"", ">Open Reconciliation Dashboard</a>", "width=\"560\"",
        "border:1px solid #FF5963"}) {
    EXPECT_THAT(r.html, HasSubstr(want));
  }
  // The dashboard address is a button only, never shown as text.
  EXPECT_THAT(r.html, Not(HasSubstr(">https://nq.example/admin/reconciliation/<")));
}

}  // namespace
}  // namespace nq::email
