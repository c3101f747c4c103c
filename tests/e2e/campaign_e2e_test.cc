// Campaigns against the real nqdb on each database: the routes' refusals in
// the order they are tested, create and the full-replacing update, archive,
// the insight links and their audit rows, the linked insights under the
// reader's clearance, paging, and the dashboard's limit, TLP mix, counts and
// twelve UTC day buckets.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace nq::e2e::campaigns {
namespace {

using nlohmann::json;

// The value brings its own SQL quotes, so it is pasted into a statement as it stands. The ids
// below have none and get theirs where they are used.
const std::string kT0 = "'2026-01-01T00:00:00Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
// Well-formed, but given to no row in these tests, so a route gets past the id check and answers
// 404 instead of 400.
const std::string kMissing = "00000000-0000-4000-8000-00000000dead";
const std::string kImpact = "impact must be one of [critical high medium low unknown]";

// The UTC date `days` before today, as YYYY-MM-DD.
std::string DaysAgo(int days) {
  // Steps of 86400 seconds match UTC calendar days, which have no summer time. DaysAgo(0) is
  // today.
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  // UTC and not local time, because the dashboard's buckets are UTC days. A local date would be
  // off by one for part of the day on a machine in another zone.
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Every test starts with three signed-in callers. admin_ (red clearance) and green_ (green
// clearance) share one tenant, so they differ only in what they may read. beta_ belongs to a
// second tenant and serves to show that tenants do not see each other's rows.
class CampaignE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, not this one. Without
    // this check the lines below would go on to use a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kBeta +
                                    "', " + kT0 + ", " + kT0 + ", 'Beta')");
    // A successful INSERT prints nothing with SQLite and the tag "INSERT 0 1" with PostgreSQL.
    // Other output is an error text and is shown with the failure.
    ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000a1", "a-green@example.com", "", "green");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta, "red");
    // Raised before the sign-ins, so the red clearance is in place whenever the server reads it.
    // The tests need an administrator who sees amber and red insights.
    s_->Sql("UPDATE users SET tlp = 'red' WHERE email = '" + std::string(kAdminEmail) + "'");
    admin_ = SignIn(*s_);
    green_ = SignIn(*s_, "a-green@example.com");
    beta_ = SignIn(*s_, "b-admin@example.com");
  }

  // Exceptions are turned off: a body that is not JSON gives a discarded value instead of a parse
  // error.
  json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }
  // The count comes back as the client's text, so callers compare it with "2" and not with 2. Both
  // arguments go into the statement unquoted.
  std::string Count(const std::string& table, const std::string& where) {
    return s_->Sql("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value. After a failure the test goes on, with an empty id if the answer is an object without
  // one.
  std::string NewCampaign(const probe::Headers& h, json body) {
    probe::Reply r = Call(h, "POST", "/campaign/", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }
  // The insight belongs to the tenant of the caller in `h`, which is how the tests get one that
  // the administrator cannot link.
  std::string NewInsight(const probe::Headers& h, const std::string& title, const std::string& tlp) {
    probe::Reply r = Call(h, "POST", "/insight/", json{{"title", title}, {"report", "r"}, {"tlp", tlp}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }
  // Links as the administrator whoever made the campaign, so it works only for campaigns and
  // insights of that tenant. The answer is the bare text OK, not JSON.
  void Link(const std::string& campaign, const std::string& insight) {
    probe::Reply r = Call(admin_, "POST", "/campaign/" + campaign + "/insights/" + insight + "/");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "OK");
  }
  // The titles of the linked insights, which come in the store's order.
  std::set<std::string> BriefTitles(const json& campaign) {
    // A set makes the comparison independent of order, but it also merges equal titles, so
    // insights linked to one campaign need different ones.
    std::set<std::string> out;
    for (const auto& i : campaign["insights"]) out.insert(i.value("title", ""));
    return out;
  }
  // `query` is appended to the path as it is and must bring its own question mark, as in
  // "?limit=3".
  json Dashboard(const probe::Headers& h, const std::string& query = "") {
    probe::Reply r = Call(h, "GET", "/campaign/dashboard/" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r);
  }

  probe::Headers green_, beta_;
};

// A request with several mistakes shows which check comes first. With a bad impact and a bad TLP
// the missing name is reported; once the name is there, the impact is reported and the TLP still
// is not.
TEST_P(CampaignE2E, RefusalsInTheirOrder) {
  // This campaign really exists, so the 404 answers for it come from the tenant boundary and not
  // from a missing row. They read the same as those for kMissing.
  const std::string theirs = NewCampaign(beta_, {{"name", "Theirs"}});
  const std::string mine = NewCampaign(admin_, {{"name", "Mine"}});
  const std::string their_insight = NewInsight(beta_, "Theirs", "white");
  const std::string unknown =
      "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";
  // For PUT the order is id, body, then lookup: "nope" with a broken body is an invalid id, and
  // kMissing with an empty name is a 400, not a 404. For links the campaign comes before the
  // insight in both steps, parsing and lookup.
  Expect(*s_, admin_,
         {
             {"POST", "/api/v1/campaign/", "", 400, "invalid request body"},
             {"POST", "/api/v1/campaign/", R"({"name":"x","extra":1})", 400, unknown},
             {"POST", "/api/v1/campaign/", R"({"impact":"bad","tlp":"bad"})", 400, "name is required"},
             {"POST", "/api/v1/campaign/", R"({"name":"x","impact":"Critical"})", 400, kImpact},
             {"POST", "/api/v1/campaign/", R"({"name":"x","impact":"bad","tlp":"bad"})", 400, kImpact},
             {"POST", "/api/v1/campaign/", R"({"name":"x","tlp":"Red"})", 400,
              "tlp must be one of white, green, amber, red"},
             {"GET", "/api/v1/campaign/nope/", "", 400, "invalid id"},
             {"GET", "/api/v1/campaign/" + kMissing + "/", "", 404, "campaign not found"},
             {"GET", "/api/v1/campaign/" + theirs + "/", "", 404, "campaign not found"},
             {"PUT", "/api/v1/campaign/nope/", "not json", 400, "invalid id"},
             {"PUT", "/api/v1/campaign/" + mine + "/", "not json", 400, "invalid request body"},
             {"PUT", "/api/v1/campaign/" + kMissing + "/", R"({"name":""})", 400, "name is required"},
             {"PUT", "/api/v1/campaign/" + theirs + "/", R"({"name":"x"})", 404, "campaign not found"},
             {"PUT", "/api/v1/campaign/" + mine + "/", R"({"name":"x","impact":"huge"})", 400, kImpact},
             {"DELETE", "/api/v1/campaign/nope/", "", 400, "invalid id"},
             {"DELETE", "/api/v1/campaign/" + theirs + "/", "", 404, "campaign not found"},
             {"POST", "/api/v1/campaign/nope/insights/nope/", "", 400, "invalid campaign id"},
             {"POST", "/api/v1/campaign/" + mine + "/insights/nope/", "", 400, "invalid insight id"},
             {"POST", "/api/v1/campaign/" + mine + "/insights/" + their_insight + "/", "", 404, "insight not found"},
             {"POST", "/api/v1/campaign/" + theirs + "/insights/" + kMissing + "/", "", 404, "campaign not found"},
             {"DELETE", "/api/v1/campaign/" + mine + "/insights/" + kMissing + "/", "", 404, "insight not found"},
         });
  // Nothing was written by a refusal: two campaigns, each with its create row.
  EXPECT_EQ(Count("campaigns", "1=1"), "2");
  // Narrowed to campaigns, so that audit rows of other resources, such as the insight made above,
  // cannot disturb the count.
  EXPECT_EQ(Count("audit_logs", "resource_type = 'campaign'"), "2");
  // No headers means no session, and the route answers 401 before anything else.
  probe::Reply out = s_->Do("GET", "/api/v1/campaign/", {});
  EXPECT_EQ(out.status, 401);
}

// One campaign is followed from creation to archive, and later expectations build on earlier
// steps. "Bare" stays untouched as the second campaign, which is why the totals are 2 before the
// archive and 1 after it.
TEST_P(CampaignE2E, CreateUpdateArchiveAndLinks) {
  probe::Reply made =
      Call(admin_, "POST", "/campaign/",
           json{{"name", "Op"}, {"description", "d"}, {"objective", "o"}, {"impact", "high"}, {"query", "hbi"},
                {"tlp", "amber"}, {"targeted", true}, {"active", true}}
               .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const json c = Body(made);
  const std::string id = c["id"];
  // KeyOrder gets the raw reply because `json` sorts its keys by name, so `c` no longer knows the
  // order in which they were sent.
  EXPECT_EQ(KeyOrder(made), (std::vector<std::string>{"id", "name", "description", "objective", "impact", "query",
                                                      "tlp", "targeted", "active", "created_at", "updated_at",
                                                      "insights"}));
  // Without links the key is still there and holds an empty array, not null.
  EXPECT_EQ(c["insights"], json::array());
  EXPECT_EQ(c["targeted"], true);
  // Empty impact and TLP are stored as their defaults.
  const json bare = Body(Call(admin_, "POST", "/campaign/", json{{"name", "Bare"}}.dump()));
  EXPECT_EQ(bare["impact"], "unknown");
  EXPECT_EQ(bare["tlp"], "white");

  const std::string white = NewInsight(admin_, "White", "white");
  const std::string amber = NewInsight(admin_, "Amber", "amber");
  // White, so no clearance hides it. When it is absent from the reads below, the archiving is the
  // reason.
  const std::string gone = NewInsight(admin_, "Gone", "white");
  Link(id, white);
  Link(id, white);  // a repeated link is one row and another audit row
  Link(id, amber);
  Link(id, gone);
  // Archived only after it was linked, so the reads have to filter it out themselves.
  ASSERT_EQ(Call(admin_, "DELETE", "/insight/" + gone + "/").status, 200);
  EXPECT_EQ(Count("campaign_insights", "campaign_id = '" + id + "' AND insight_id = '" + white + "'"), "1");
  // Four calls to Link: White twice, Amber and Gone. The repeat adds an audit row although it adds
  // no link.
  EXPECT_EQ(Count("audit_logs", "action = 'link_insight' AND resource_id = '" + id + "'"), "4");

  // The read and the list keep the unarchived links under the clearance.
  EXPECT_EQ(BriefTitles(Body(Call(admin_, "GET", "/campaign/" + id + "/"))),
            (std::set<std::string>{"White", "Amber"}));
  // Parsed as ordered_json to keep the key order for the check below. The green reader gets White
  // alone: Amber is above the clearance and Gone is archived.
  const nlohmann::ordered_json brief =
      nlohmann::ordered_json::parse(Call(green_, "GET", "/campaign/" + id + "/").body, nullptr, false)["insights"];
  ASSERT_EQ(brief.size(), 1u) << brief.dump();
  EXPECT_EQ(KeyOrder(brief[0]), (std::vector<std::string>{"id", "title", "summary", "impact", "tlp"}));
  EXPECT_EQ(brief[0]["title"], "White");
  // Out-of-range paging values are pulled into range and not refused: a limit of 1000 becomes 500
  // and an offset of -5 becomes 0.
  json page = Body(Call(green_, "GET", "/campaign/?limit=1000&offset=-5"));
  EXPECT_EQ(page["limit"], 500);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["total"], 2);
  // The latest change first: the linked campaign moved to the top.
  ASSERT_EQ(page["rows"].size(), 2u);
  // "Bare" was created after this campaign, so creation order would put it first. The links must
  // have renewed the time of change.
  EXPECT_EQ(page["rows"][0]["id"], id);
  EXPECT_EQ(BriefTitles(page["rows"][0]), (std::set<std::string>{"White"}));
  // The same row as read by the administrator: the filter follows the reader, not the campaign.
  EXPECT_EQ(BriefTitles(Body(Call(admin_, "GET", "/campaign/"))["rows"][0]), (std::set<std::string>{"White", "Amber"}));

  // An update replaces every field; its answer carries no links.
  probe::Reply put = Call(admin_, "PUT", "/campaign/" + id + "/", json{{"name", "Renamed"}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  const json u = Body(put);
  // Empty in this answer only. The link rows survive the update, as the read after the unlinking
  // still finds White.
  EXPECT_EQ(u["insights"], json::array());
  for (const char* k : {"description", "objective", "query"}) EXPECT_EQ(u[k], "") << k;
  EXPECT_EQ(u["impact"], "unknown");
  EXPECT_EQ(u["tlp"], "white");
  EXPECT_EQ(u["targeted"], false);
  EXPECT_EQ(u["active"], false);

  // Unlinking a pair that is not linked is no error.
  probe::Reply unlinked = Call(admin_, "DELETE", "/campaign/" + id + "/insights/" + amber + "/");
  EXPECT_EQ(unlinked.status, 200);
  EXPECT_EQ(unlinked.body, "OK");
  // The pair is already gone here, and the answer is the same as for the first removal.
  EXPECT_EQ(Call(admin_, "DELETE", "/campaign/" + id + "/insights/" + amber + "/").body, "OK");
  // Gone was never unlinked, so White stands alone only because archived insights are left out.
  EXPECT_EQ(BriefTitles(Body(Call(admin_, "GET", "/campaign/" + id + "/"))), (std::set<std::string>{"White"}));

  // Archive twice: 204 without a body each time; the campaign leaves the
  // list and stays readable.
  for (int i = 0; i < 2; ++i) {
    probe::Reply del = Call(admin_, "DELETE", "/campaign/" + id + "/");
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
  }
  // The second archive finds the campaign already archived and still leaves its own audit row.
  EXPECT_EQ(Count("audit_logs", "action = 'archive' AND resource_type = 'campaign' AND resource_id = '" + id + "'"),
            "2");
  page = Body(Call(admin_, "GET", "/campaign/"));
  // Only "Bare" is left in the list.
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(Call(admin_, "GET", "/campaign/" + id + "/").status, 200);
  // The one PUT. Linking, unlinking and archiving must not be recorded as updates, or this count
  // would be higher.
  EXPECT_EQ(Count("audit_logs", "action = 'update' AND resource_type = 'campaign'"), "1");
}

TEST_P(CampaignE2E, DashboardLimitsMixCountsAndBuckets) {
  // One more than the largest page of 50, so that the cut at ?limit=100 can be seen.
  for (int i = 0; i < 51; ++i) NewCampaign(admin_, {{"name", "c" + std::to_string(i)}});
  // A missing, unreadable, zero or negative limit falls back to 8 and is not an error.
  for (const char* q : {"", "?limit=abc", "?limit=0", "?limit=-3"}) EXPECT_EQ(Dashboard(admin_, q).size(), 8u) << q;
  EXPECT_EQ(Dashboard(admin_, "?limit=3").size(), 3u);
  EXPECT_EQ(Dashboard(admin_, "?limit=100").size(), 50u);
  // The 51 campaigns belong to the other tenant, and a caller with none gets an empty array.
  EXPECT_EQ(Dashboard(beta_), json::array());

  // Made last and changed again by the links below, so ?limit=1 has to return this campaign.
  const std::string id = NewCampaign(admin_, {{"name", "Rolled"}, {"impact", "critical"}});
  const std::string cluster = NewNode(json{{"type_name", "cluster"}, {"properties", {{"name", "Bears"}}}});
  // A node of another type than cluster; linking it must not raise clusters_count.
  const std::string hash =
      NewNode(json{{"type_name", "hbi"}, {"properties", {{"value", std::string(32, 'a')}, {"hash_type", "md5"}}}});
  struct Made {
    std::string title, tlp, created;
  };
  // The window is twelve UTC days, from 11 days ago to today. "first-day" sits on its first
  // instant and "too-old" one second before it, so an error of one at the edge would show in the
  // buckets.
  const std::vector<Made> insights = {
      {"first-day", "white", DaysAgo(11) + "T00:00:00Z"},
      {"too-old", "white", DaysAgo(12) + "T23:59:59Z"},
      {"today", "green", DaysAgo(0) + "T00:00:01Z"},
      {"amber", "amber", DaysAgo(3) + "T12:00:00Z"},
      {"red", "red", DaysAgo(3) + "T12:00:00Z"},
  };
  for (const auto& m : insights) {
    const std::string i = NewInsight(admin_, m.title, m.tlp);
    // NewInsight sends no creation time, so it is set directly in the table.
    s_->Sql("UPDATE insights SET created_at = '" + m.created + "' WHERE id = '" + i + "'");
    // Two insights share one cluster node, so the expected clusters_count of 1 proves that
    // distinct clusters are counted, not links.
    if (m.title == "first-day" || m.title == "today") {
      ASSERT_EQ(Call(admin_, "POST", "/insight/" + i + "/nodes/" + cluster + "/").status, 200);
    }
    if (m.title == "today") { ASSERT_EQ(Call(admin_, "POST", "/insight/" + i + "/nodes/" + hash + "/").status, 200); }
    Link(id, i);
  }
  // An archived insight is not counted.
  const std::string archived = NewInsight(admin_, "archived", "white");
  // Linked first and archived afterwards, so the link exists and only the archived state keeps the
  // count at 5 instead of 6.
  Link(id, archived);
  ASSERT_EQ(Call(admin_, "DELETE", "/insight/" + archived + "/").status, 200);

  json row = Dashboard(admin_, "?limit=1")[0];
  EXPECT_EQ(row["id"], id);
  const nlohmann::ordered_json ordered =
      nlohmann::ordered_json::parse(Call(admin_, "GET", "/campaign/dashboard/?limit=1").body, nullptr, false)[0];
  EXPECT_EQ(KeyOrder(ordered), (std::vector<std::string>{"id", "name", "impact", "updated_at", "insights_count",
                                                     "clusters_count", "orgs_count", "tlp_mix", "activity_buckets",
                                                     "bucket_start_date"}));
  EXPECT_EQ(row["impact"], "critical");
  // "too-old" is included: the twelve days limit the buckets, not this count.
  EXPECT_EQ(row["insights_count"], 5);
  EXPECT_EQ(row["clusters_count"], 1);
  EXPECT_EQ(row["orgs_count"], 1);
  // The two white ones are "first-day" and "too-old"; the four values add up to insights_count.
  EXPECT_EQ(row["tlp_mix"], (json{{"white", 2}, {"green", 1}, {"amber", 1}, {"red", 1}}));
  EXPECT_EQ(KeyOrder(ordered["tlp_mix"]), (std::vector<std::string>{"white", "green", "amber", "red"}));
  // The index is 11 minus the age in days: "first-day" is at 0, "amber" and "red" at 11 - 3 = 8,
  // and "today" at 11. The sum is 4, not 5, because "too-old" has no bucket.
  EXPECT_EQ(row["activity_buckets"], (json{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1}));
  // The date of the bucket at index 0.
  EXPECT_EQ(row["bucket_start_date"], DaysAgo(11));

  // A green clearance counts white and green alone; the four keys stay.
  row = Dashboard(green_, "?limit=1")[0];
  // "first-day", "too-old" and "today". The two insights made three days ago are above green, so
  // the bucket at index 8 drops from 2 to 0 as well.
  EXPECT_EQ(row["insights_count"], 3);
  EXPECT_EQ(row["tlp_mix"], (json{{"white", 2}, {"green", 1}, {"amber", 0}, {"red", 0}}));
  EXPECT_EQ(row["activity_buckets"], (json{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

// The lambda names each instance after its database, so a failure ends in /sqlite or /postgres
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Backends, CampaignE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::campaigns
