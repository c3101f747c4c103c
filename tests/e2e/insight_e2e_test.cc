// Insights against the real nqdb on each database: the routes' main paths and
// refusals with their exact texts, the visibility of TLP levels across
// tenants and consortium memberships (joined, pending, revoked), status
// transitions, archiving, paging, facets, the activity calendar, mentions and
// the insight bell, contributor attribution, node links, the bulk lookup,
// forks, and the form backfill at start-up.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Runs a live server over HTTP and checks every scenario twice over: in the answers and in the
// rows read back with SQL. The fixture first adds three tenants beside the administrator's and
// signs in operators of different clearance, and every test starts from those sessions. Tests make
// their data through the routes, then use direct SQL to set states such as a sharing, a fixed date
// or an opt-in. Sharing needs an order: Ring builds the consortium, and ShareInto then puts an
// insight into it. The suite runs once per database, so SQL text has to suit both clients, and
// only the start-up test branches by backend.
const std::string kT0 = "'2026-01-01T00:00:00Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kGamma = "00000000-0000-4000-8000-0000000000c0";
const std::string kDelta = "00000000-0000-4000-8000-0000000000d0";
// The em dash is part of the refusal texts, which are compared exactly, so a plain hyphen here
// would fail those checks.
const std::string kDash = "\u2014";

// Sessions are named by tenant: admin_, a_green_ and a_red_ share the administrator's tenant and
// differ in clearance, while b_, c_ and d_ are the administrators of Beta, Gamma and Delta. The
// helpers below fall into two groups: those that go through the routes, and those that write rows
// directly and so leave no audit entry or notice.
class InsightE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal assertion only returns from the function it stands in, so a failed or skipped base
    // SetUp would otherwise carry on into the SQL below.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both ids are read back from the database because, unlike those of the other tenants and
    // operators, they are not fixed in this fixture.
    tenant_a_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    admin_id_ = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
    // Only the first element names std::pair; the type of the list is deduced from it, and the
    // bare braces after it are converted to that type.
    for (const auto& [id, name] : {std::pair{kBeta, "Beta"}, {kGamma, "Gamma"}, {kDelta, "Delta"}}) {
      const std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " +
                                      kT0 + ", " + kT0 + ", '" + name + "')");
      // On success the sqlite client prints nothing for an INSERT, while psql prints the command
      // tag "INSERT 0 1". Anything else is an error text and is shown in the failure.
      ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    }
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000a1", "a-green@example.com", "", "green");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000a2", "a-red@example.com", "", "red");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta, "amber");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000c1", "c-admin@example.com", kGamma, "red");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000d1", "d-admin@example.com", kDelta, "red");
    // In LIKE the underscore stands for exactly one character, so this matches b-admin, c-admin
    // and d-admin but leaves a-green and a-red with the role they had.
    s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE email LIKE '_-admin@example.com'");
    s_->Sql("UPDATE users SET tlp = 'red' WHERE email = '" + std::string(kAdminEmail) + "'");
    // Sign-in comes after the role and clearance updates, so each session starts with the final
    // values of its user.
    admin_ = SignIn(*s_);
    a_green_ = SignIn(*s_, "a-green@example.com");
    a_red_ = SignIn(*s_, "a-red@example.com");
    b_ = SignIn(*s_, "b-admin@example.com");
    c_ = SignIn(*s_, "c-admin@example.com");
    d_ = SignIn(*s_, "d-admin@example.com");
  }

  // An insight made by `h`; its answer.
  json Make(const probe::Headers& h, json body) {
    // Creation refuses a body without a report, so one is filled in for callers that do not care
    // about it. The body is passed by value, so the caller's own object stays unchanged.
    if (!body.contains("report")) body["report"] = "report";
    probe::Reply r = Call(h, "POST", "/insight/", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // With exceptions turned off, an answer that is not JSON gives a discarded value instead of a
    // throw here; the status check above has by then printed the body.
    return json::parse(r.body, nullptr, false);
  }
  // White is the lowest level, so an insight made without a level is not hidden from any colleague
  // by clearance.
  std::string MakeID(const probe::Headers& h, const std::string& title, const std::string& tlp = "white") {
    return Make(h, {{"title", title}, {"tlp", tlp}}).value("id", "");
  }
  json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }
  // The result is the text the SQL client prints, which is why callers compare with "0" or "1" and
  // not with numbers. The condition goes into the statement as it stands, so callers write their
  // own quotes.
  std::string Count(const std::string& table, const std::string& where) {
    return s_->Sql("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // A consortium of the administrator's tenant with Beta joined, Gamma's join
  // waiting and Delta admitted and then revoked; its id.
  std::string Ring() {
    probe::Reply made = Call(admin_, "POST", "/consortium/", json{{"name", "Ring"}}.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = Body(made).value("id", "");
    // One pass through the join: the administrator creates an invite, the other tenant accepts its
    // token, and the administrator may then approve it. Without approval the membership stays
    // pending. The fatal assertions are possible here because the lambda returns nothing; they
    // leave only the lambda, and Ring itself, which returns a string, has to use EXPECT.
    auto invite = [&](const probe::Headers& h, bool approve) {
      probe::Reply inv = Call(admin_, "POST", "/consortium/" + id + "/invites/", "{}");
      ASSERT_EQ(inv.status, 201) << inv.body;
      const json j = Body(inv);
      ASSERT_EQ(Call(h, "POST", "/consortium/invites/" + j["token"].get<std::string>() + "/accept/").status, 200);
      if (approve) {
        probe::Reply ok =
            Call(admin_, "POST", "/consortium/" + id + "/invites/" + j["invite_id"].get<std::string>() + "/approve/");
        ASSERT_EQ(ok.status, 201) << ok.body;
      }
    };
    invite(b_, true);
    invite(c_, false);
    invite(d_, true);
    // Delta is approved first and revoked afterwards, so its row carries both a join and a
    // revocation. That tests that a past admission alone gives no access.
    s_->Sql("UPDATE consortium_memberships SET revoked_at = '2026-02-01T00:00:00Z' WHERE consortium_membership_tenant = '" +
            kDelta + "'");
    // The count is 0 whether Gamma's joined_at is null or holds some early date, so the check does
    // not depend on how a database stores "not joined yet".
    EXPECT_EQ(Count("consortium_memberships", "consortium_memberships = '" + id + "' AND consortium_membership_tenant = '" +
                                                  kGamma + "' AND joined_at > '2000-01-01'"),
              "0");
    return id;
  }
  // An insight holds a single consortium id, so a second call would move it rather than share it
  // twice.
  void ShareInto(const std::string& insight, const std::string& consortium) {
    s_->Sql("UPDATE insights SET insight_consortium = '" + consortium + "' WHERE id = '" + insight + "'");
  }
  // Returns a set, which drops order and repeated titles; tests that care about order read the
  // rows themselves. Only one page is fetched, 50 rows unless the query sets a limit, so callers
  // keep their data below that.
  std::set<std::string> ListedTitles(const probe::Headers& h, const std::string& query = "") {
    probe::Reply r = Call(h, "GET", "/insight/" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    // The parsed page needs a name: in a range-for over Body(r)["rows"] the temporary object could
    // be destroyed before the loop runs.
    const json page = Body(r);
    for (const auto& row : page["rows"]) out.insert(row.value("title", ""));
    return out;
  }
  // (Double quotes escaped for the shell that runs the SQL client.)
  static std::string ShellQuoted(const std::string& text) {
    // Only double quotes are escaped: {"a":1} becomes {\"a\":1}. Texts passed in must therefore be
    // free of other characters the shell treats specially inside double quotes, such as a dollar
    // sign or a backquote.
    std::string out;
    for (char ch : text) {
      if (ch == '"') out += '\\';
      out += ch;
    }
    return out;
  }
  // Replaces the whole preferences value, so whatever the user had set before is gone.
  void OptIn(const std::string& email, const std::string& prefs) {
    s_->Sql("UPDATE users SET preferences = '" + ShellQuoted(prefs) + "' WHERE email = '" + email + "'");
  }
  std::string Notices(const std::string& where) { return Count("insight_notifications", where); }

  std::string tenant_a_, admin_id_;
  probe::Headers a_green_, a_red_, b_, c_, d_;
};

TEST_P(InsightE2E, RoutesAnswerTheirMainPathsAndRefusals) {
  // Create: 201 with the record, an empty edges object, form and no attribution.
  probe::Reply made = Call(admin_, "POST", "/insight/",
                           json{{"title", "First"}, {"report", "body"}, {"summary", "sum"}, {"impact", "high"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const json j = Body(made);
  const std::string id = j["id"];
  EXPECT_EQ(j["edges"], json::object());
  EXPECT_EQ(j["tlp"], "white");
  EXPECT_EQ(j["impact"], "high");
  EXPECT_EQ(j["insight_status"], "draft");
  EXPECT_EQ(j["form"], "short");
  EXPECT_FALSE(j.contains("attribution"));
  // A flag that is false is left out of the answer rather than sent as false; after the DELETE
  // further down the same key appears with true. In contrast, published_at is present even on a
  // draft.
  EXPECT_FALSE(j.contains("archived"));
  EXPECT_TRUE(j.contains("published_at"));
  EXPECT_EQ(Count("audit_logs", "action = 'create' AND resource_type = 'insight' AND resource_id = '" + id + "'"), "1");

  const std::string nope = "00000000-0000-4000-8000-00000000ffff";
  const std::string unknown_field =
      "unknown field \"extra\" " + kDash + " this endpoint does not accept it; it would previously have been ignored silently";
  // Several rows pin the order of the checks. With title and report both empty, the title is
  // reported. A malformed id is refused before the body is parsed, hence "invalid id" for a PUT of
  // "not json". A bad status value is refused with 400 even when the insight does not exist.
  // Level, impact and status in a body are case-sensitive, while the form in a query is
  // lower-cased first, so "Medium" comes back as "medium" in the text.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/", "", 400, "invalid request body"},
          {"POST", "/api/v1/insight/", R"({"title":"x","report":"r","extra":1})", 400, unknown_field},
          {"POST", "/api/v1/insight/", R"({"title":"","report":""})", 400, "title is required"},
          {"POST", "/api/v1/insight/", R"({"title":"x"})", 400, "report is required"},
          {"POST", "/api/v1/insight/", R"({"title":"x","report":"r","impact":"High"})", 400,
           "impact must be one of critical, high, medium, low, unknown"},
          {"POST", "/api/v1/insight/", R"({"title":"x","report":"r","tlp":"purple"})", 400,
           "tlp must be one of white, green, amber, red"},
          {"GET", "/api/v1/insight/nope/", "", 400, "invalid id"},
          {"GET", "/api/v1/insight/" + nope + "/", "", 404, "not found"},
          {"PUT", "/api/v1/insight/nope/", "not json", 400, "invalid id"},
          {"PUT", "/api/v1/insight/" + id + "/", R"({"tlp":"AMBER"})", 400, "tlp must be one of white, green, amber, red"},
          {"PUT", "/api/v1/insight/" + nope + "/", R"({"title":"x"})", 404, "not found"},
          {"DELETE", "/api/v1/insight/nope/", "", 400, "invalid id"},
          {"DELETE", "/api/v1/insight/" + nope + "/", "", 404, "not found"},
          {"POST", "/api/v1/insight/nope/status/", R"({"status":"draft"})", 400, "invalid insight id"},
          {"POST", "/api/v1/insight/" + nope + "/status/", R"({"status":"Published"})", 400,
           "status must be draft, published, or archived"},
          {"POST", "/api/v1/insight/" + nope + "/status/", R"({"status":"published"})", 404, "not found"},
          {"GET", "/api/v1/insight/?tlp=purple", "", 400,
           "invalid tlp \"purple\" " + kDash + " want white|green|amber|red"},
          {"GET", "/api/v1/insight/?source=all", "", 400,
           "invalid source \"all\" " + kDash + " want \"mine\" or \"shared\""},
          {"GET", "/api/v1/insight/facets/?form=Medium", "", 400,
           "invalid form \"medium\" " + kDash + " want \"short\" or \"long\""}});

  // An invalid impact writes nothing; an update of no text still saves and audits.
  const std::string before = s_->Sql("SELECT updated_at, impact FROM insights WHERE id = '" + id + "'");
  // Comparing updated_at along with impact shows that the row was not saved at all, not merely
  // that the impact kept its value.
  EXPECT_EQ(ErrorText(Call(admin_, "PUT", "/insight/" + id + "/", R"({"impact":"severe"})")),
            "impact must be one of critical, high, medium, low, unknown");
  EXPECT_EQ(s_->Sql("SELECT updated_at, impact FROM insights WHERE id = '" + id + "'"), before);
  probe::Reply same = Call(admin_, "PUT", "/insight/" + id + "/", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Body(same)["title"], "First");
  EXPECT_EQ(Body(same)["edges"], json::object());
  // The count of one belongs to the empty update; the refused update before it left no audit row.
  EXPECT_EQ(Count("audit_logs", "action = 'update' AND resource_id = '" + id + "'"), "1");

  // Status: draft → published → archived; archived → published refused;
  // a move to the same status writes nothing.
  auto status = [&](const std::string& to) {
    return Call(admin_, "POST", "/insight/" + id + "/status/", json{{"status", to}}.dump());
  };
  EXPECT_EQ(status("draft").status, 200);
  // The pattern takes in any status action, so a transition logged under an unexpected name would
  // be caught too.
  EXPECT_EQ(Count("audit_logs", "action LIKE 'status_%' AND resource_id = '" + id + "'"), "0");
  EXPECT_EQ(Body(status("published"))["insight_status"], "published");
  EXPECT_EQ(Body(status("archived"))["insight_status"], "archived");
  probe::Reply refused = status("published");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorText(refused), "cannot transition from archived to published");
  // Two rows for three calls: the refused move back to published is not audited.
  EXPECT_EQ(Count("audit_logs", "action IN ('status_published', 'status_archived') AND resource_id = '" + id + "'"), "2");
  // Status "archived" keeps the insight listed.
  EXPECT_EQ(ListedTitles(admin_).count("First"), 1u);

  // Archive twice: both 200, two audit rows; out of the list, still readable.
  for (int i = 0; i < 2; ++i) {
    // Two things share one word here. The status "archived" is a stage of the insight and leaves
    // it in the list, while DELETE sets a separate archived flag that takes it out. Neither
    // removes the row.
    probe::Reply del = Call(admin_, "DELETE", "/insight/" + id + "/");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(Body(del), json({{"status", "archived"}}));
  }
  EXPECT_EQ(Count("audit_logs", "action = 'delete' AND resource_id = '" + id + "'"), "2");
  EXPECT_EQ(ListedTitles(admin_).count("First"), 0u);
  probe::Reply got = Call(admin_, "GET", "/insight/" + id + "/");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got)["archived"], true);
  // The status was already archived before the DELETE, so this shows only that DELETE leaves it
  // alone.
  EXPECT_EQ(Body(got)["insight_status"], "archived");

  // The fixed paths win over :id.
  EXPECT_EQ(Call(admin_, "GET", "/insight/facets/").status, 200);
  // If the :id route caught these paths, "facets" and "activity" would be read as ids and refused
  // with 400.
  EXPECT_EQ(Call(admin_, "GET", "/insight/activity/").status, 200);
}

TEST_P(InsightE2E, ListPagesFiltersAndOrders) {
  for (int i = 0; i < 3; ++i) MakeID(admin_, "Page " + std::to_string(i));
  // These two rows are a pair. If the percent sign and underscore of the search "100% MATCH_"
  // acted as SQL wildcards, the summary "100X matchXhere" would match as well; taken literally,
  // only the first row does.
  Make(admin_, {{"title", "100% match_here"}, {"summary", "plain"}});
  Make(admin_, {{"title", "other"}, {"summary", "100X matchXhere"}});
  // Same created_at: descending id.
  s_->Sql("UPDATE insights SET created_at = " + kT0);
  probe::Reply r = Call(admin_, "GET", "/insight/");
  ASSERT_EQ(r.status, 200) << r.body;
  const json page = Body(r);
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"rows", "total", "limit", "offset"}));
  ASSERT_EQ(page["rows"].size(), 5u);
  // Each id must be strictly greater than the next, which proves both the descending order and
  // that no row is repeated. Comparing as text is enough because the ids have a fixed length and
  // layout.
  for (size_t i = 1; i < page["rows"].size(); ++i) {
    EXPECT_GT(page["rows"][i - 1]["id"].get<std::string>(), page["rows"][i]["id"].get<std::string>());
  }
  const json row = page["rows"][0];
  // The default json type sorts its keys, so the raw body is parsed again as ordered_json to see
  // the order in which the server wrote them.
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(r.body)["rows"][0]).back(), "attribution");
  EXPECT_TRUE(row["edges"].contains("tenant"));
  EXPECT_EQ(row["edges"]["creator"]["email"], kAdminEmail);

  struct Bound {
    std::string query;
    int64_t limit, offset;
  };
  // A limit of 0 falls back to 50, one of 10000 is cut to 500 and a negative offset becomes 0. The
  // answer reports the values used, not those asked for, and total stays 5 whatever the page.
  for (const Bound& b : {Bound{"?limit=0", 50, 0}, Bound{"?limit=10000", 500, 0}, Bound{"?offset=-5", 50, 0},
                         Bound{"?limit=2&offset=4", 2, 4}}) {
    const json p = Body(Call(admin_, "GET", "/insight/" + b.query));
    EXPECT_EQ(p["limit"], b.limit) << b.query;
    EXPECT_EQ(p["offset"], b.offset) << b.query;
    EXPECT_EQ(p["total"], 5) << b.query;
  }
  // Five rows with offset 4 leave one, although the limit allows two.
  EXPECT_EQ(Body(Call(admin_, "GET", "/insight/?limit=2&offset=4"))["rows"].size(), 1u);
  // Nothing matches: rows is an empty array, not null.
  const json none = Body(Call(b_, "GET", "/insight/"));
  EXPECT_EQ(none["rows"], json::array());
  EXPECT_EQ(none["total"], 0);
  // q is literal and case-blind; blanks set no condition; tlp is trimmed and lower-cased.
  EXPECT_EQ(ListedTitles(admin_, "?q=100%25%20MATCH_"), (std::set<std::string>{"100% match_here"}));
  EXPECT_EQ(ListedTitles(admin_, "?q=%20%20").size(), 5u);
  // ListedTitles also expects a 200, so this shows that " AMBER " is accepted as a level; it finds
  // nothing because all five insights are white. A level that is still unknown after trimming is
  // refused with 400.
  EXPECT_EQ(ListedTitles(admin_, "?tlp=%20AMBER%20").size(), 0u);
}

TEST_P(InsightE2E, VisibilityFollowsClearanceTenantAndMembership) {
  const std::string ring = Ring();
  std::map<std::string, std::string> ids;
  for (const std::string tlp : {"white", "green", "amber", "red"}) {
    // Each level gets two insights of the administrator's tenant, one kept private and one placed
    // in the consortium, so a missing title shows whether clearance or sharing hid it.
    ids["own-" + tlp] = MakeID(admin_, "own-" + tlp, tlp);
    ids["shared-" + tlp] = MakeID(admin_, "shared-" + tlp, tlp);
    ShareInto(ids["shared-" + tlp], ring);
  }
  const std::set<std::string> all_own = {"own-white", "own-green", "own-amber", "own-red",
                                         "shared-white", "shared-green", "shared-amber", "shared-red"};
  EXPECT_EQ(ListedTitles(admin_), all_own);
  // The tenant's own insights are held to the clearance too.
  EXPECT_EQ(ListedTitles(a_green_), (std::set<std::string>{"own-white", "own-green", "shared-white", "shared-green"}));
  // Beta (joined, amber) sees what is shared, up to amber; Gamma (pending) and
  // Delta (revoked) see nothing, whatever their clearance.
  EXPECT_EQ(ListedTitles(b_), (std::set<std::string>{"shared-white", "shared-green", "shared-amber"}));
  EXPECT_EQ(ListedTitles(b_, "?source=shared").size(), 3u);
  EXPECT_EQ(ListedTitles(b_, "?source=mine").size(), 0u);
  EXPECT_TRUE(ListedTitles(c_).empty());
  EXPECT_TRUE(ListedTitles(d_).empty());
  // "shared" means owned by another tenant and visible through a consortium. The administrator's
  // four insights in the ring are still "mine" to the administrator, so none are counted here.
  EXPECT_EQ(ListedTitles(admin_, "?source=shared").size(), 0u);

  struct Read {
    const probe::Headers* who;
    std::string name, title;
    int status;
  };
  // A hidden insight answers 404, just as an unknown id does, so the caller cannot tell that it
  // exists.
  for (const Read& r : {Read{&b_, "b", "shared-amber", 200}, Read{&b_, "b", "shared-red", 404},
                        Read{&b_, "b", "own-white", 404}, Read{&c_, "c", "shared-white", 404},
                        Read{&d_, "d", "shared-white", 404}, Read{&a_green_, "a-green", "own-amber", 404},
                        Read{&a_green_, "a-green", "own-green", 200}}) {
    EXPECT_EQ(Call(*r.who, "GET", "/insight/" + ids[r.title] + "/").status, r.status) << r.name << " " << r.title;
  }
  // A member may read a shared insight but never change it; nor may a colleague
  // below its level.
  for (const auto& [who, title] : {std::pair{&b_, "shared-white"}, {&a_green_, "own-amber"}}) {
    const std::string id = ids[title];
    Expect(*s_, *who,
           {{"PUT", "/api/v1/insight/" + id + "/", R"({"title":"changed"})", 404, "not found"},
            {"DELETE", "/api/v1/insight/" + id + "/", "", 404, "not found"},
            {"POST", "/api/v1/insight/" + id + "/status/", R"({"status":"published"})", 404, "not found"}},
           title);
  }
  // One count covers all the refused calls: no title changed, nothing was archived and every
  // insight is still a draft.
  EXPECT_EQ(Count("insights", "title = 'changed' OR archived = true OR insight_status <> 'draft'"), "0");

  // Facets count under the other filters: each dimension cleared for its own facet.
  probe::Reply facets = Call(b_, "GET", "/insight/facets/?tlp=green&source=mine");
  EXPECT_EQ(KeyOrder(facets), (std::vector<std::string>{"tlp", "form", "source", "total"}));
  const json f = Body(facets);
  EXPECT_EQ(f["tlp"], json::object());  // mine: Beta owns none
  // The source facet ignores source=mine but keeps tlp=green, so it finds shared-green alone. The
  // tlp facet above does the reverse, and Beta owns nothing, so it is empty. The total applies
  // both filters and is 0. Source lists both of its keys even at zero, while the tlp facet leaves
  // out levels without insights.
  EXPECT_EQ(f["source"], json({{"mine", 0}, {"shared", 1}}));
  EXPECT_EQ(f["total"], 0);
  // Without the source filter the tlp facet counts all three levels Beta can see, whereas form and
  // total still obey tlp=green and count one insight. Red is absent because it is above Beta's
  // clearance.
  const json all = Body(Call(b_, "GET", "/insight/facets/?tlp=green"));
  EXPECT_EQ(all["tlp"], json({{"amber", 1}, {"green", 1}, {"white", 1}}));
  EXPECT_EQ(all["form"], json({{"short", 1}}));
  EXPECT_EQ(all["total"], 1);
  Call(admin_, "DELETE", "/insight/" + ids["shared-white"] + "/");
  const json after = Body(Call(b_, "GET", "/insight/facets/"));
  // Archiving shared-white takes it out of the facets as it does out of the list, leaving green
  // and amber, two in all.
  EXPECT_EQ(after["tlp"], json({{"amber", 1}, {"green", 1}}));
  EXPECT_EQ(after["source"], json({{"mine", 0}, {"shared", 2}}));
  EXPECT_TRUE(Body(Call(c_, "GET", "/insight/facets/"))["tlp"].empty());
}

TEST_P(InsightE2E, AttributionFollowsThePolicyOfTheOwner) {
  const std::string ring = Ring();
  const std::string id = MakeID(admin_, "attributed");
  ShareInto(id, ring);
  s_->Sql("UPDATE tenants SET slug = 'acme' WHERE id = '" + tenant_a_ + "'");
  const std::string username = s_->Sql("SELECT username FROM users WHERE id = '" + admin_id_ + "'");

  // Username policy: the user name for everybody, external for other tenants.
  json own = Body(Call(admin_, "GET", "/insight/" + id + "/"));
  EXPECT_EQ(own["attribution"], json({{"display", "acme-" + username}, {"tenant_slug", "acme"},
                                      {"tenant_name", s_->Sql("SELECT name FROM tenants WHERE id = '" + tenant_a_ + "'")},
                                      {"external", false}}));
  json theirs = Body(Call(b_, "GET", "/insight/" + id + "/"));
  EXPECT_EQ(theirs["attribution"]["display"], "acme-" + username);
  EXPECT_EQ(theirs["attribution"]["external"], true);
  EXPECT_EQ(theirs["edges"]["creator"]["email"], kAdminEmail);

  // Code policy: another tenant sees a stable code and no personal fields.
  s_->Sql("UPDATE tenants SET attribution_policy = 'code' WHERE id = '" + tenant_a_ + "'");
  // The policy was changed in the database while the server ran, and the very next read has to
  // follow it.
  theirs = Body(Call(b_, "GET", "/insight/" + id + "/"));
  const std::string display = theirs["attribution"]["display"];
  // The display is the slug, a hyphen, the letter u and five characters from a-z and 2-7, as in
  // "acme-uab2cd", which has 5 + 6 = 11 characters. The prefix check below covers the first six
  // and the alphabet check starts at position 6.
  ASSERT_EQ(display.size(), std::string("acme-").size() + 6) << display;
  EXPECT_EQ(display.substr(0, 6), "acme-u");
  EXPECT_EQ(display.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 6), std::string::npos) << display;
  const json creator = theirs["edges"]["creator"];
  EXPECT_EQ(creator["id"], admin_id_);
  for (const char* key : {"email", "username", "first_name", "last_name", "display_name"}) {
    EXPECT_FALSE(creator.contains(key)) << key;
  }
  EXPECT_EQ(Body(Call(b_, "GET", "/insight/" + id + "/"))["attribution"]["display"], display);
  // Beta sees just this one insight, so the first row is the right one. The list drops the creator
  // edge altogether, while the single read above keeps it with the id and without the personal
  // fields.
  const json row = Body(Call(b_, "GET", "/insight/"))["rows"][0];
  EXPECT_FALSE(row["edges"].contains("creator"));
  EXPECT_EQ(row["attribution"]["display"], display);
  // The owner's members still see the user name; the key is in no answer or log.
  own = Body(Call(admin_, "GET", "/insight/" + id + "/"));
  EXPECT_EQ(own["attribution"]["display"], "acme-" + username);
  EXPECT_EQ(own["edges"]["creator"]["email"], kAdminEmail);
  // The same code after a restart: the key comes from the stored configuration.
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  b_ = SignIn(*s_, "b-admin@example.com");
  EXPECT_EQ(Body(Call(b_, "GET", "/insight/" + id + "/"))["attribution"]["display"], display);
}

TEST_P(InsightE2E, MentionsAndEventsReachOptedInColleagues) {
  // Opted in: a-green (as "dave") and a-red ("erin"); b-admin of another tenant;
  // "true" as text counts for nothing.
  s_->Sql("UPDATE users SET username = 'dave' WHERE email = 'a-green@example.com'");
  s_->Sql("UPDATE users SET username = 'erin' WHERE email = 'a-red@example.com'");
  const std::string on = R"({"notify_insight_activity":true})";
  OptIn("a-green@example.com", on);
  OptIn("a-red@example.com", on);
  OptIn("b-admin@example.com", on);
  OptIn(kAdminEmail, R"({"notify_insight_activity":"true"})");
  s_->Sql("UPDATE users SET username = 'opsadmin' WHERE id = '" + admin_id_ + "'");
  const std::string dave = "00000000-0000-4000-8000-0000000000a1", erin = "00000000-0000-4000-8000-0000000000a2";

  // "@Dave" twice, "@erin." with its full stop (no such user), an address, a
  // one-letter handle, two handles run together, and the author.
  const std::string id =
      Make(admin_, {{"title", "Mentions"},
                    {"report", "@Dave and @dave, ping @erin. mail x@dave.com @e @dave@erin @opsadmin"}})
          .value("id", "");
  // Counts notices of one type for one recipient about this insight, so rows about other insights
  // do not disturb the numbers.
  auto of = [&](const std::string& who, const std::string& type) {
    return Notices("recipient_user_ref = '" + who + "' AND event_type = '" + type + "' AND insight_ref = '" + id + "'");
  };
  EXPECT_EQ(of(dave, "mentioned"), "1");
  EXPECT_EQ(of(erin, "mentioned"), "0");
  // Being mentioned does not replace the notice of creation: dave gets one of each for the same
  // request.
  EXPECT_EQ(of(dave, "created"), "1");
  EXPECT_EQ(of(erin, "created"), "1");
  EXPECT_EQ(Notices("recipient_user_ref = '" + admin_id_ + "'"), "0");  // the author, and "true" as text
  // Opting in is not enough across tenants: b-admin has the preference set but belongs to Beta.
  EXPECT_EQ(Notices("recipient_user_ref = '00000000-0000-4000-8000-0000000000b1'"), "0");
  // The query can do without a recipient because only one mention exists so far. The message holds
  // "@dave" although the report wrote "@Dave" first.
  EXPECT_EQ(s_->Sql("SELECT message FROM insight_notifications WHERE event_type = 'mentioned'"), "@dave");

  // An edit by erin tells the creator (not opted in: nothing), mentions dave
  // again, and a status change reaches everybody but erin.
  // erin mentions herself: an actor is never told of her own change.
  probe::Reply edit = Call(a_red_, "PUT", "/insight/" + id + "/", R"({"title":"Renamed","report":"@dave and @erin"})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  // Saving a report that mentions someone notifies him again, even if an earlier version already
  // did; only repeats within one report are merged.
  EXPECT_EQ(of(dave, "mentioned"), "2");
  EXPECT_EQ(of(erin, "mentioned"), "0");
  OptIn(kAdminEmail, on);
  // An update without any field still counts as an edit. The creator, now opted in, gets his first
  // "updated" notice with the current title as its message, and dave is mentioned a third time
  // because the stored report still names him.
  ASSERT_EQ(Call(a_red_, "PUT", "/insight/" + id + "/", "{}").status, 200);
  EXPECT_EQ(Notices("recipient_user_ref = '" + admin_id_ + "' AND event_type = 'updated' AND message = 'Renamed' AND "
                    "actor_user_ref = '" + erin + "'"),
            "1");
  ASSERT_EQ(Call(a_red_, "POST", "/insight/" + id + "/status/", R"({"status":"published"})").status, 200);
  EXPECT_EQ(s_->Sql("SELECT message FROM insight_notifications WHERE event_type = 'status_changed' AND "
                    "recipient_user_ref = '" + dave + "'"),
            "draft \u2192 published");
  EXPECT_EQ(of(erin, "status_changed"), "0");

  // The bell: newest first, at most 50; dismissing another's row is 404.
  probe::Reply list = Call(a_green_, "GET", "/notifications/insights/");
  ASSERT_EQ(list.status, 200) << list.body;
  const json bell = Body(list);
  EXPECT_EQ(bell["count"], bell["notifications"].size());
  // One created, three mentioned and one status_changed. There is no "updated" among them,
  // although erin saved twice: that notice went to the creator and not to dave.
  ASSERT_EQ(bell["count"], 5);  // created, mentioned three times, status_changed
  EXPECT_EQ(bell["notifications"][0]["event_type"], "status_changed");
  EXPECT_FALSE(bell["notifications"][0].contains("read_at"));
  // The newest row, the status change, is used for the dismissals. Erin's attempt on it must leave
  // it unread for dave.
  const std::string mine = bell["notifications"][0]["id"];
  Expect(*s_, a_red_,
         {{"DELETE", "/api/v1/notifications/insights/nope/", "", 400, "invalid notification id"},
          {"DELETE", "/api/v1/notifications/insights/" + mine + "/", "", 404, "notification not found"}});
  EXPECT_EQ(Call(a_green_, "DELETE", "/notifications/insights/" + mine + "/").status, 204);
  // A second dismissal is still 204, not 404, so the row is marked as read and not deleted. The
  // count then falls from 5 to 4, once for both calls.
  EXPECT_EQ(Call(a_green_, "DELETE", "/notifications/insights/" + mine + "/").status, 204);  // already read
  EXPECT_EQ(Body(Call(a_green_, "GET", "/notifications/insights/"))["count"], 4);
  EXPECT_EQ(Call(a_green_, "POST", "/notifications/insights/mark-all-read/").status, 204);
  EXPECT_EQ(Call(a_green_, "POST", "/notifications/insights/mark-all-read/").status, 204);
  EXPECT_EQ(Body(Call(a_green_, "GET", "/notifications/insights/")), json({{"notifications", json::array()}, {"count", 0}}));

  // Seventy unread: the fifty newest.
  for (int i = 0; i < 70; ++i) MakeID(a_red_, "n" + std::to_string(i));
  // The count is the number of notices returned, not the number of unread ones, so it stops at 50.
  EXPECT_EQ(Body(Call(a_green_, "GET", "/notifications/insights/"))["count"], 50);
}

TEST_P(InsightE2E, ActivityCountsUTCDaysOfTheCaller) {
  MakeID(admin_, "today");
  const std::string late = MakeID(admin_, "late");
  const std::string old = MakeID(admin_, "old");
  MakeID(a_green_, "someone else");
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The expected date has to be taken in UTC, since the server counts by UTC days; near midnight
  // the local date can differ. The buffer below holds the ten characters of the date and the
  // terminating zero.
  gmtime_r(&now, &utc);
  char today[11];
  std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
  // One minute before midnight UTC, a time that would fall on another day in many time zones if
  // the days were counted locally.
  s_->Sql("UPDATE insights SET created_at = '" + std::string(today) + "T23:59:00Z' WHERE id = '" + late + "'");
  // The row from 2001 lies outside even the longest window, so the totals below are the same for
  // every number of days.
  s_->Sql("UPDATE insights SET created_at = '2001-01-01T00:00:00Z', archived = true WHERE id = '" + old + "'");
  struct Window {
    std::string query;
    size_t days;
  };
  // Zero, negative and non-numeric values fall back to 365 days, and anything above 730 is cut to
  // 730.
  for (const Window& w : {Window{"", 365}, Window{"?days=0", 365}, Window{"?days=-3", 365}, Window{"?days=abc", 365},
                          Window{"?days=7", 7}, Window{"?days=730", 730}, Window{"?days=1000", 730}}) {
    probe::Reply r = Call(admin_, "GET", "/insight/activity/" + w.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json a = Body(r);
    ASSERT_EQ(a["days"].size(), w.days) << w.query;
    // The days run up to today, which comes last. Its count of 2 is "today" and "late"; the
    // insight made by a-green on the same day is not counted for the administrator.
    EXPECT_EQ(a["days"].back(), json({{"date", today}, {"count", 2}})) << w.query;
    EXPECT_EQ(a["max"], 2);
    EXPECT_EQ(a["total"], 2);
  }
  const json none = Body(Call(b_, "GET", "/insight/activity/?days=3"));
  EXPECT_EQ(none["max"], 0);
  EXPECT_EQ(none["total"], 0);
  // Days without insights are still listed, with a count of 0, so a calendar gets an unbroken row
  // of days.
  for (const auto& d : none["days"]) EXPECT_EQ(d["count"], 0);
}

TEST_P(InsightE2E, NodeLinksLookupsAndForks) {
  const std::string ring = Ring();
  const std::string hbi = NewNode(json{{"type_name", "hbi"},
                                       {"properties", {{"value", std::string(64, 'a')}, {"hash_type", "sha256"}}}});
  const std::string nbi = NewNode(json{{"type_name", "nbi"},
                                       {"properties", {{"value", "x.example"}, {"indicator_type", "domain"}}}});
  // As a feed may have stored it: a number where the value goes, and a name.
  s_->Sql("UPDATE graph_nodes SET properties = '" + ShellQuoted(R"({"name":"n1","value":5})") + "' WHERE id = '" + nbi +
          "'");
  const std::string cluster = NewNode(json{{"type_name", "cluster"}, {"properties", {{"name", "Bears"}}}});
  // This edge is what lets the bulk lookup reach the cluster's insights from the hash node.
  ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                 json{{"type_name", "forms"}, {"from_node_id", hbi}, {"to_node_id", cluster}}.dump())
                .status,
            201);
  const std::string beta_node = NewNode(b_, json{{"type_name", "cluster"}, {"properties", {{"name", "Theirs"}}}});
  const std::string id = MakeID(admin_, "Linked", "green");
  const std::string on_cluster = MakeID(admin_, "On the cluster");
  const std::string nope = "00000000-0000-4000-8000-00000000ffff";
  const std::string beta_insight = MakeID(b_, "Beta's");

  const std::string base = "/api/v1/insight/" + id + "/nodes/";
  // Linking and unlinking can be repeated with the same answer. When both ids are malformed, the
  // insight id is reported. A node or an insight that belongs to another tenant fails with the
  // same text as one that does not exist. The last row links the second node again, because the
  // fork checks below need it.
  Expect(*s_, admin_,
         {{"POST", base + hbi + "/", "", 200, R"({"status":"linked"})"},
          {"POST", base + hbi + "/", "", 200, R"({"status":"linked"})"},
          {"POST", base + nbi + "/", "", 200, R"({"status":"linked"})"},
          {"POST", "/api/v1/insight/" + on_cluster + "/nodes/" + cluster + "/", "", 200, R"({"status":"linked"})"},
          {"POST", "/api/v1/insight/" + id + "/nodes/" + cluster + "/", "", 200, R"({"status":"linked"})"},
          {"POST", "/api/v1/insight/nope/nodes/nope/", "", 400, "invalid insight id"},
          {"POST", base + "nope/", "", 400, "invalid node id"},
          {"POST", base + beta_node + "/", "", 500, "failed to link node"},
          {"POST", base + nope + "/", "", 500, "failed to link node"},
          {"POST", "/api/v1/insight/" + beta_insight + "/nodes/" + hbi + "/", "", 500, "failed to link node"},
          {"POST", "/api/v1/insight/" + nope + "/nodes/" + hbi + "/", "", 500, "failed to link node"},
          {"DELETE", base + nbi + "/", "", 200, R"({"status":"unlinked"})"},
          {"DELETE", base + nbi + "/", "", 200, R"({"status":"unlinked"})"},
          {"DELETE", base + "nope/", "", 400, "invalid node id"},
          {"POST", base + nbi + "/", "", 200, R"({"status":"linked"})"}});
  EXPECT_EQ(Count("insight_nodes", "insight_id = '" + id + "'"), "3");
  // Repeated calls are audited as well, though they change nothing: five accepted links on this
  // insight (the hash node twice, the second node twice and the cluster) and two unlinks. The
  // failed links leave no row, and three links remain.
  EXPECT_EQ(Count("audit_logs", "action = 'link_node' AND resource_id = '" + id + "'"), "5");
  EXPECT_EQ(Count("audit_logs", "action = 'unlink_node' AND resource_id = '" + id + "'"), "2");

  // The node's panel, and the bulk lookup: own insight then the cluster's, each once.
  probe::Reply panel = Call(admin_, "GET", "/graph/nodes/" + hbi + "/insights/");
  ASSERT_EQ(panel.status, 200) << panel.body;
  ASSERT_TRUE(Body(panel).is_array());
  EXPECT_EQ(Body(panel)[0]["title"], "Linked");
  EXPECT_EQ(ErrorText(Call(admin_, "GET", "/graph/nodes/nope/insights/")), "invalid node id");
  auto bulk = [&](const probe::Headers& h) {
    return Body(Call(h, "POST", "/graph/nodes/insights", json{{"node_ids", {hbi, nbi, nope, hbi}}}.dump()))["insights"];
  };
  json b = bulk(admin_);
  // Four ids were sent, but one of them twice, so the answer has three keys.
  ASSERT_EQ(b.size(), 3u) << b;
  // "Linked" is attached to the hash node and to its cluster and must still appear once, ahead of
  // the insight found through the cluster.
  ASSERT_EQ(b[hbi].size(), 2u) << b;
  EXPECT_EQ(b[hbi][0]["title"], "Linked");
  EXPECT_EQ(b[hbi][1]["title"], "On the cluster");
  // An unknown node gets an empty array rather than being left out; a missing key would read as
  // null here and fail.
  EXPECT_EQ(b[nope], json::array());
  // Nothing above the caller's clearance, nothing archived.
  s_->Sql("UPDATE insights SET tlp = 'amber' WHERE id = '" + id + "'");
  // With "Linked" raised to amber, a-green still gets the white insight through the cluster. The
  // node's own panel in the next check is empty because it does not follow the edge to the
  // cluster.
  EXPECT_EQ(bulk(a_green_)[hbi].size(), 1u);
  EXPECT_EQ(Body(Call(a_green_, "GET", "/graph/nodes/" + hbi + "/insights/")), json::array());
  ASSERT_EQ(Call(admin_, "DELETE", "/insight/" + on_cluster + "/").status, 200);
  EXPECT_EQ(bulk(admin_)[hbi].size(), 1u);
  // Back to green, since the fork is later expected to take over this level.
  s_->Sql("UPDATE insights SET tlp = 'green' WHERE id = '" + id + "'");

  // Get: linked nodes and the edges between them.
  json got = Body(Call(admin_, "GET", "/insight/" + id + "/"));
  EXPECT_EQ(got["edges"]["nodes"].size(), 3u);
  // An edge is listed when the nodes at both its ends are linked to the insight, which holds for
  // the hash node and the cluster.
  ASSERT_EQ(got["linked_edges"].size(), 1u) << got;
  EXPECT_EQ(got["linked_edges"][0]["type_name"], "forms");

  // Fork of one's own: a draft, "unknown" impact, no links, provenance; nodes
  // and the edge as missing; no notice to oneself.
  OptIn(kAdminEmail, R"({"notify_insight_activity":true})");
  // The source gets a status and an impact that differ from those of a new insight, so the checks
  // below prove that the fork resets them instead of copying them.
  s_->Sql("UPDATE insights SET insight_status = 'published', impact = 'high' WHERE id = '" + id + "'");
  probe::Reply forked = Call(admin_, "POST", "/insight/" + id + "/fork/");
  ASSERT_EQ(forked.status, 201) << forked.body;
  json f = Body(forked);
  EXPECT_EQ(KeyOrder(forked), (std::vector<std::string>{"insight", "missing_nodes", "missing_edges"}));
  EXPECT_EQ(f["insight"]["insight_status"], "draft");
  EXPECT_EQ(f["insight"]["impact"], "unknown");
  EXPECT_EQ(f["insight"]["forked_from_insight_ref"], id);
  EXPECT_EQ(f["insight"]["forked_from_tenant_ref"], tenant_a_);
  EXPECT_EQ(f["insight"]["tlp"], "green");
  EXPECT_EQ(Count("insight_nodes", "insight_id = '" + f["insight"]["id"].get<std::string>() + "'"), "0");
  std::map<std::string, json> missing;
  // Keyed by source node, so the checks do not depend on the order in which the missing nodes are
  // listed.
  for (const auto& m : f["missing_nodes"]) missing[m["source_node_id"]] = m;
  EXPECT_EQ(missing[hbi], json({{"source_node_id", hbi}, {"type_name", "hbi"}, {"primary", std::string(64, 'a')},
                                {"primary_field", "value"}}));
  // The stored value is the number 5 and not a text, so the name is used as the primary field
  // instead.
  EXPECT_EQ(missing[nbi]["primary_field"], "name");
  EXPECT_EQ(f["missing_edges"].size(), 1u);
  EXPECT_EQ(Notices("event_type = 'forked'"), "0");
  // Fork of a fork points at its immediate source.
  const std::string fork_id = f["insight"]["id"];
  EXPECT_EQ(Body(Call(admin_, "POST", "/insight/" + fork_id + "/fork/"))["insight"]["forked_from_insight_ref"], fork_id);

  // Beta forks what was shared to it: the author is told; nodes of Alpha that
  // Beta cannot read through the graph are neither shown nor listed missing.
  ShareInto(id, ring);
  // The read drops the nodes key altogether instead of sending an empty array, while the fork
  // below answers with empty arrays for both lists.
  got = Body(Call(b_, "GET", "/insight/" + id + "/"));
  EXPECT_FALSE(got["edges"].contains("nodes")) << got;
  forked = Call(b_, "POST", "/insight/" + id + "/fork/");
  ASSERT_EQ(forked.status, 201) << forked.body;
  f = Body(forked);
  EXPECT_EQ(f["missing_nodes"], json::array());
  EXPECT_EQ(f["missing_edges"], json::array());
  EXPECT_EQ(f["insight"]["forked_from_tenant_ref"], tenant_a_);
  // The notice is filed under the author's tenant and points at the source insight, not at Beta's
  // fork.
  EXPECT_EQ(Notices("event_type = 'forked' AND recipient_user_ref = '" + admin_id_ + "' AND insight_ref = '" + id +
                    "' AND tenant_ref = '" + tenant_a_ + "'"),
            "1");
  Expect(*s_, c_, {{"POST", "/api/v1/insight/" + id + "/fork/", "", 404, "source insight not found or not shared"}},
         "pending");
  Expect(*s_, d_, {{"POST", "/api/v1/insight/" + id + "/fork/", "", 404, "source insight not found or not shared"}},
         "revoked");
  // Archived insights cannot be forked even by their owner, and the text is the same as for a
  // pending or revoked member, so the answer does not tell the cases apart.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/" + on_cluster + "/fork/", "", 404, "source insight not found or not shared"},
          {"POST", "/api/v1/insight/nope/fork/", "", 400, "invalid insight id"}},
         "archived");
  // Beta forked this same insight a moment ago; raising it to red, above Beta's amber, is enough
  // to refuse the next fork.
  s_->Sql("UPDATE insights SET tlp = 'red' WHERE id = '" + id + "'");
  Expect(*s_, b_, {{"POST", "/api/v1/insight/" + id + "/fork/", "", 404, "source insight not found or not shared"}},
         "above clearance");
}

TEST_P(InsightE2E, StartUpStampsTheFormOfEveryInsightInChunks) {
  // Twelve thousand rows an older version wrote with a wrong form, and a long one.
  const std::string long_report(400, 'x');
  // The two databases generate rows and format numbers differently, so each has its own statement
  // for the same data. The row number padded to twelve digits ends each id, which keeps the ids
  // unique.
  if (s_->backend() == "postgres") {
    // Every row is stored as "long", but only row 7 has the report of 400 characters that deserves
    // it, so the backfill has to correct 11999 rows and leave one.
    s_->Sql("INSERT INTO insights (id, created_at, updated_at, tlp, archived, title, query, report, form, impact, "
            "insight_status, published_version, insight_tenant) SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, "
            "'0'))::uuid, now(), now(), 'white', false, 't', '', CASE WHEN i = 7 THEN '" + long_report +
            "' ELSE 'short' END, 'long', 'unknown', 'draft', 0, '" + tenant_a_ + "' FROM generate_series(1, 12000) i");
  } else {
    s_->Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) INSERT INTO insights (id, "
            "created_at, updated_at, tlp, archived, title, query, report, form, impact, insight_status, "
            "published_version, insight_tenant) SELECT printf('00000000-0000-4000-8000-%012d', i), " + kT0 + ", " + kT0 +
            ", 'white', 0, 't', '', CASE WHEN i = 7 THEN '" + long_report + "' ELSE 'short' END, 'long', 'unknown', "
            "'draft', 0, '" + tenant_a_ + "' FROM n");
  }
  ASSERT_EQ(Count("insights", "form = 'long'"), "12000");
  // The backfill runs at start-up, so the rows have to be in place before the restart.
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  const std::string log = s_->process().Stderr();
  EXPECT_NE(log.find("[-] insight form backfill: 5000/12000 rows processed"), std::string::npos) << log;
  EXPECT_NE(log.find("[-] insight form backfill: 10000/12000 rows processed"), std::string::npos) << log;
  // Progress is reported after each full chunk of 5000. The last 2000 rows show up only in the
  // closing summary, so no 12000/12000 line is expected.
  EXPECT_EQ(log.find("12000/12000"), std::string::npos) << log;
  EXPECT_NE(log.find("[-] insight form backfill: stamped 11999 Insight rows"), std::string::npos) << log;
  EXPECT_EQ(Count("insights", "form = 'long'"), "1");
  // A second start has nothing to stamp.
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  // This holds only if the captured output belongs to the latest start, since the start before it
  // did log "stamped".
  EXPECT_EQ(s_->process().Stderr().find("stamped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, InsightE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
