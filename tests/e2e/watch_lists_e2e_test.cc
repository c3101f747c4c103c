// Consortium watch lists against the real nqdb on each database: the six
// routes with their guards and texts, and the background matcher for nodes
// created by the graph route, by a mutation and from a peer's share.
#include "e2e_session.h"
#include "two_installations.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Parses without exceptions: a body that is not JSON gives a discarded value instead of ending the
// test with a parse error.
json Answer(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// Takes all that follows FROM, so a condition can be included, as in "bolos WHERE ...". Text that
// does not start with a number counts as 0.
int Rows(const BackendServer& s, const std::string& from_where) {
  return std::atoi(s.Sql("SELECT count(*) FROM " + from_where).c_str());
}

// This and the next constant are pasted into SQL without quotes around them, so they must bring
// their own.
constexpr const char* kWhen = TwoInstallations::kT0;
// The zero time stands for "has not happened" in the membership rows: not joined yet, or not
// revoked.
constexpr const char* kNever = TwoInstallations::kZeroTime;

// Consortia of the administrator's tenant: C1 and C2 active, C3 a pending
// join request, C4 a revoked membership; a second tenant T2 (with an
// operator) is an active member of C1.
class WatchListsE2E : public SignedInTest {
 protected:
  static constexpr const char* kC1 = "00000000-0000-4000-8000-0000000000c1";
  static constexpr const char* kC2 = "00000000-0000-4000-8000-0000000000c2";
  static constexpr const char* kC3 = "00000000-0000-4000-8000-0000000000c3";
  static constexpr const char* kC4 = "00000000-0000-4000-8000-0000000000c4";
  static constexpr const char* kT2 = "00000000-0000-4000-8000-0000000000f2";

  void SetUp() override {
    SignedInTest::SetUp();
    // The base may have skipped or failed, and then there is no server to prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = TwoInstallations::TenantOf(*s_);
    // Tenants and consortia come before the memberships, which refer to both by id.
    s_->Sql(std::string("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('") + kT2 + "', " + kWhen + ", " +
            kWhen + ", 'Second')");
    int n = 0;
    // The counter names them C1 to C4, with the slugs c1 to c4, in the order of the constants.
    for (const char* c : {kC1, kC2, kC3, kC4}) {
      const std::string k = std::to_string(++n);
      s_->Sql(std::string("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('") + c +
              "', " + kWhen + ", " + kWhen + ", 'C" + k + "', 'c" + k + "', '')");
    }
    // A membership is active when it has a joining time and the zero time as its revocation; the
    // next four rows vary just these two values and the tenant.
    Member("00000000-0000-4000-8000-0000000001a1", kC1, tenant_, kWhen, kNever);
    Member("00000000-0000-4000-8000-0000000001a2", kC2, tenant_, kWhen, kNever);
    // The zero joining time is what makes this a pending request.
    Member("00000000-0000-4000-8000-0000000001a3", kC3, tenant_, kNever, kNever);
    // Joined and later revoked: the joining time alone must not count as membership.
    Member("00000000-0000-4000-8000-0000000001a4", kC4, tenant_, kWhen, "'2026-02-01T00:00:00Z'");
    Member("00000000-0000-4000-8000-0000000001b1", kC1, kT2, kWhen, kNever);
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000e2", "second@example.com", kT2);
    // Signed in through the second tenant's own operator, so that requests can come from another
    // member of C1.
    second_ = SignIn(*s_, "second@example.com");
  }

  // `joined` and `revoked` are SQL text and must include their quotes; the other values are quoted
  // here.
  void Member(const std::string& id, const std::string& c, const std::string& tenant, const std::string& joined,
              const std::string& revoked) {
    s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
            "consortium_memberships, consortium_membership_tenant) VALUES ('" + id + "', " + kWhen + ", " + kWhen + ", " +
            joined + ", " + revoked + ", 'member', '" + c + "', '" + tenant + "')");
  }

  // A watch list posted by `h` into `c`; its record.
  json Post(const probe::Headers& h, const std::string& c, const std::string& title, const std::string& query) {
    // The query is put into the body by the JSON library, so quotes and backslashes in an
    // expression need no escaping by the caller. The status is only expected, not asserted,
    // because a fatal assertion cannot be used in a function that returns a value.
    probe::Reply r = Call(h, "POST", "/consortium/" + c + "/bolo/", json{{"title", title}, {"query", query}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Answer(r);
  }
  // A watch list of another tenant, written straight into the table.
  void Stored(const std::string& id, const std::string& c, const std::string& query, const std::string& status) {
    // Writing to the table goes past the checks of the route, so a list may sit in a consortium
    // the administrator does not belong to or hold text the route would refuse. The query is
    // pasted between single quotes and must not contain any.
    s_->Sql("INSERT INTO bolos (id, created_at, updated_at, title, query, tlp, status, closed_at, consortium_id, "
            "creator_tenant_id) VALUES ('" + id + "', " + kWhen + ", " + kWhen + ", 'stored', '" + query + "', 'green', '" +
            status + "', NULL, '" + c + "', '" + kT2 + "')");
  }
  // Creates a node through the graph route and returns its id. The hash type is what a list asking
  // for kind = "sha256" matches; the match itself is made later, in the background.
  std::string Hash(const std::string& value) {
    return NewNode(json{{"type_name", "hbi"}, {"properties", {{"value", value}, {"hash_type", "sha256"}}}});
  }
  int Matches(const std::string& where) { return Rows(*s_, "bolo_matches WHERE " + where); }
  // The condition for one list, to be used alone or continued with AND.
  std::string Of(const std::string& bolo) { return "bolo_id = '" + bolo + "'"; }

  std::string tenant_;
  probe::Headers second_;
};

// Covers the refusals and, through ids that fail more than one check, which check answers first.
TEST_P(WatchListsE2E, GuardsAndTexts) {
  const std::string c1 = std::string("/consortium/") + kC1 + "/bolo/";
  // Three lists for three answers to a DELETE: one's own, another member's in the same consortium
  // (403), and one's own in another consortium (404).
  const std::string mine = Post(admin_, kC1, "mine", R"(tlp = "red")").value("id", "");
  const std::string theirs = Post(second_, kC1, "theirs", R"(tlp = "red")").value("id", "");
  const std::string elsewhere = Post(admin_, kC2, "elsewhere", R"(tlp = "red")").value("id", "");
  const std::string unknown_key =
      "unknown field \"colour\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";
  // The consortium id is read before the list id, as the request with both malformed shows. An
  // unknown field is refused with 400 even though its query is no valid expression either. A
  // missing or empty field is also 400; only a text that cannot be read as an expression is 422. A
  // list of C2 asked for under C1 is not found, although the caller created it.
  Expect(*s_, admin_,
         {
             {"POST", "/api/v1/consortium/nope/bolo/", R"({"title":"t","query":"tlp = \"red\""})", 400,
              "invalid consortium id"},
             {"GET", "/api/v1/consortium/nope/bolo/", "", 400, "invalid consortium id"},
             {"DELETE", "/api/v1/consortium/nope/bolo/nope/", "", 400, "invalid consortium id"},
             {"DELETE", "/api/v1" + c1 + "nope/", "", 400, "invalid bolo id"},
             // A malformed list id answers before membership is tested.
             {"DELETE", std::string("/api/v1/consortium/") + kC3 + "/bolo/nope/", "", 400, "invalid bolo id"},
             {"POST", "/api/v1" + c1, R"({"title":"t","query":"x","colour":"red"})", 400, unknown_key},
             {"POST", "/api/v1" + c1, R"({"title":"t"})", 400, "title and query are required"},
             {"POST", "/api/v1" + c1, R"({"title":"","query":"tlp = \"red\""})", 400, "title and query are required"},
             {"POST", "/api/v1" + c1, R"({"title":"t","query":"   "})", 422,
              "invalid query expression: expression must not be empty"},
             {"POST", "/api/v1" + c1, R"({"title":"t","query":"tlp = red"})", 422,
              "invalid query expression: = requires a \"quoted\" string literal (got \"red\")"},
             {"DELETE", "/api/v1" + c1 + theirs + "/", "", 403, "only the BOLO creator can close it"},
             {"DELETE", "/api/v1" + c1 + elsewhere + "/", "", 404, "bolo not found"},
             {"DELETE", "/api/v1" + c1 + "00000000-0000-4000-8000-00000000dead/", "", 404, "bolo not found"},
             {"POST", "/api/v1/notifications/nope/dismiss/", "", 400, "invalid notification id"},
             {"POST", "/api/v1/notifications/00000000-0000-4000-8000-00000000dead/dismiss/", "", 404,
              "notification not found"},
         });
  // A pending join request and a revoked membership are no membership.
  for (const char* c : {kC3, kC4}) {
    // The list in the DELETE belongs to C1, so a look-up under this consortium would give 404; the
    // 403 shows that membership is tested before it.
    const std::string p = std::string("/api/v1/consortium/") + c + "/bolo/";
    Expect(*s_, admin_,
           {{"POST", p, R"({"title":"t","query":"tlp = \"red\""})", 403, "you are not a member of this consortium"},
            {"GET", p, "", 403, "you are not a member of this consortium"},
            {"DELETE", p + mine + "/", "", 403, "you are not a member of this consortium"}},
           c);
  }
  // Without a tenant.
  s_->Sql("UPDATE users SET user_tenant = NULL WHERE email = 'second@example.com'");
  // Signs in after the tenant was taken away, so the session belongs to a user without one.
  const probe::Headers lone = SignIn(*s_, "second@example.com");
  // The missing tenant comes before everything else: the empty object would otherwise be a 400,
  // and the list's id used as a notification id a 404.
  Expect(*s_, lone,
         {{"POST", "/api/v1" + c1, "{}", 401, "no tenant context"},
          {"GET", "/api/v1" + c1, "", 401, "no tenant context"},
          {"DELETE", "/api/v1" + c1 + mine + "/", "", 401, "no tenant context"},
          {"GET", "/api/v1/notifications/", "", 401, "no tenant context"},
          {"POST", "/api/v1/notifications/" + mine + "/dismiss/", "", 401, "no tenant context"},
          {"POST", "/api/v1/notifications/mark-all-read/", "", 401, "no tenant context"}},
         "no tenant");
  // A read-only key reads and may change nothing.
  probe::Reply made = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The key is sent by HTTP Basic, with its id as the user name and its secret as the password,
  // both taken from the reply that created it.
  const probe::Headers reader = {
      {"Authorization", "Basic " + probe::Base64(Answer(made).value("key_id", "") + ":" + Answer(made).value("secret", ""))},
      {"Content-Type", "application/json"}};
  // The scope too is tested before the look-up: the dismissed id is that of a list, not of a
  // notification, and still the answer is 403.
  Expect(*s_, reader,
         {{"POST", "/api/v1" + c1, R"({"title":"t","query":"tlp = \"red\""})", 403,
           "missing required scope: graph:write"},
          {"DELETE", "/api/v1" + c1 + mine + "/", "", 403, "missing required scope: graph:write"},
          {"POST", "/api/v1/notifications/" + mine + "/dismiss/", "", 403, "missing required scope: graph:write"},
          {"POST", "/api/v1/notifications/mark-all-read/", "", 403, "missing required scope: graph:write"}},
         "read-only key");
  // The key acts for the administrator's tenant, which is a member of C1, so reading passes the
  // membership test as well.
  EXPECT_EQ(Call(reader, "GET", c1).status, 200);
  EXPECT_EQ(Call(reader, "GET", "/notifications/").status, 200);
  // The inbox beside these routes still answers as itself.
  probe::Reply inbox = Call(admin_, "GET", "/notifications/inbox/");
  EXPECT_EQ(inbox.status, 200);
  EXPECT_TRUE(Answer(inbox).contains("notifications")) << inbox.body;
  EXPECT_EQ(Call(admin_, "POST", "/notifications/inbox/mark-all-read/").status, 204);
  EXPECT_EQ(Call(admin_, "GET", "/notifications/insights/").status, 200);
}

// Follows one list from creation to closing and checks that a closed list stays visible to the
// members.
TEST_P(WatchListsE2E, CreateListAndClose) {
  // Sends no TLP, so that the default shows below. The reply is kept as it came, because the order
  // of its keys is checked.
  probe::Reply r = Call(admin_, "POST", std::string("/consortium/") + kC1 + "/bolo/",
                        R"({"title":"Ransom","query":"kind = \"sha256\""})");
  ASSERT_EQ(r.status, 201) << r.body;
  json b = Answer(r);
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"id", "created_at", "updated_at", "title", "query", "tlp", "status",
                                                    "closed_at", "consortium_id", "creator_tenant_id", "edges"}));
  EXPECT_EQ(b["tlp"], "green");
  EXPECT_EQ(b["status"], "active");
  // An open list answers with the zero time here, not with null.
  EXPECT_EQ(b["closed_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(b["consortium_id"], kC1);
  // The creator is taken from the session; the request does not name one.
  EXPECT_EQ(b["creator_tenant_id"], tenant_);
  // A TLP outside the ladder is kept as sent.
  const json odd = Answer(Call(second_, "POST", std::string("/consortium/") + kC1 + "/bolo/",
                             R"({"title":"Odd","query":"tlp = \"red\"","tlp":"purple"})"));
  // Only the expression is checked on creation; this value is not compared with the known levels.
  EXPECT_EQ(odd["tlp"], "purple");
  // Every status, oldest first, to every member; another consortium's apart.
  Post(admin_, kC2, "elsewhere", R"(tlp = "red")");
  const std::string id = b["id"];
  // DELETE closes the list and answers with its record; the row itself remains.
  probe::Reply closed = Call(admin_, "DELETE", std::string("/consortium/") + kC1 + "/bolo/" + id + "/");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(Answer(closed)["status"], "closed");
  EXPECT_NE(Answer(closed)["closed_at"], "0001-01-01T00:00:00Z");
  // Closing again succeeds.
  EXPECT_EQ(Call(admin_, "DELETE", std::string("/consortium/") + kC1 + "/bolo/" + id + "/").status, 200);
  // The creator and the other member get the same answer: two of the three lists, since the one in
  // C2 is left out, with the closed one still in first place.
  for (const auto* h : {&admin_, &second_}) {
    json list = Answer(Call(*h, "GET", std::string("/consortium/") + kC1 + "/bolo/"));
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["title"], "Ransom");
    EXPECT_EQ(list[0]["status"], "closed");
    EXPECT_EQ(list[1]["title"], "Odd");
  }
  // Two in C1 and one in C2: closing removed nothing.
  EXPECT_EQ(Rows(*s_, "bolos"), 3);
}

// Mixes lists that should match with lists that must not, then creates nodes in a known order, so
// that the last match proves the earlier nodes were dealt with.
TEST_P(WatchListsE2E, NodesFromTheGraphRouteAndMutationsAreMatched) {
  // This list and the next are in the same consortium but from different tenants; both must be
  // tested against the administrator's nodes.
  const std::string hashes = Post(admin_, kC1, "hashes", R"(kind = "sha256" AND value CONTAINS "evil")")["id"];
  // Either side of the OR is enough: evil-1 fits the pattern, and any red node fits the other
  // side.
  const std::string pattern = Post(second_, kC1, "pattern", R"(value MATCHES /^evil-\d+$/ OR tlp = "red")")["id"];
  const std::string closed = Post(admin_, kC2, "closed", R"(value CONTAINS "evil")")["id"];
  // Closed before the first node exists, so no match can come from the time when it was open.
  ASSERT_EQ(Call(admin_, "DELETE", std::string("/consortium/") + kC2 + "/bolo/" + closed + "/").status, 200);
  // These two would match by their text; only the pending request and the revoked membership keep
  // them out.
  Stored("00000000-0000-4000-8000-0000000b0103", kC3, R"(value CONTAINS "evil")", "active");
  Stored("00000000-0000-4000-8000-0000000b0104", kC4, R"(value CONTAINS "evil")", "active");
  Stored("00000000-0000-4000-8000-0000000b0105", kC1, "hbi.value = \"x\"", "active");  // not this language

  const std::string by_route = Hash("evil-1");
  // Matching runs after the reply, so the test waits. The node is expected twice: it is a sha256
  // containing "evil", and it fits ^evil-\d+$.
  ASSERT_TRUE(Eventually([&] { return Matches("matched_node_id = '" + by_route + "'") == 2; }))
      << s_->process().Stderr();
  // The match is booked to the tenant that owns the node, not to the one that wrote the list.
  EXPECT_EQ(Matches(Of(hashes) + " AND matched_by_tenant_id = '" + tenant_ + "'"), 1);
  EXPECT_EQ(Matches(Of(pattern)), 1);

  probe::Reply m = Call(admin_, "POST", "/graph/query",
                        json{{"query", R"(mutation { hbi.value = "evil-2" hbi.hash_type = "sha256" })"}}.dump());
  ASSERT_EQ(m.status, 200) << m.body;
  // The mutation returns the nodes it made, and the first one is the node to look for.
  const std::string by_mutation = Answer(m)["nodes"][0]["id"];
  ASSERT_TRUE(Eventually([&] { return Matches("matched_node_id = '" + by_mutation + "'") == 2; }))
      << s_->process().Stderr();
  // A node no list takes, then one that only the pattern's OR branch takes.
  const std::string plain = Hash("plain");
  // Neither an "evil" value nor a sha256, so the first list passes it by; being red, it is taken
  // by the second alone. Waiting for that one match marks the point where the nodes before it are
  // done.
  const std::string sentinel = NewNode(json{{"type_name", "hbi"}, {"tlp", "red"},
                                            {"properties", {{"value", "s"}, {"hash_type", "md5"}}}});
  ASSERT_TRUE(Eventually([&] { return Matches("matched_node_id = '" + sentinel + "'") == 1; }));
  // The follow-ups run in order: by now the earlier nodes are done. Closed
  // lists, pending and revoked memberships and a stored text that is not
  // this language matched nothing; the malformed one was skipped with a warning.
  EXPECT_EQ(Matches("matched_node_id = '" + plain + "'"), 0);
  EXPECT_EQ(Matches(Of(closed)), 0);
  // All three at once: pending, revoked and unreadable.
  EXPECT_EQ(Matches("bolo_id IN ('00000000-0000-4000-8000-0000000b0103', '00000000-0000-4000-8000-0000000b0104', "
                    "'00000000-0000-4000-8000-0000000b0105')"),
            0);
  // The warning names the list, and the matches found above show that one unreadable list does not
  // stop the others.
  EXPECT_NE(s_->process().Stderr().find("msg=\"bolo: malformed stored expression\" "
                                        "bolo_id=00000000-0000-4000-8000-0000000b0105"),
            std::string::npos)
      << s_->process().Stderr();
  // The second tenant wrote nothing: it has no notifications; ours, with their list.
  EXPECT_EQ(Answer(Call(second_, "GET", "/notifications/")).size(), 0u);
  probe::Reply list = Call(admin_, "GET", "/notifications/");
  json rows = Answer(list);
  // Two for evil-1, two for evil-2 and one for the red node.
  ASSERT_EQ(rows.size(), 5u) << list.body;
  // Parsed again as ordered_json, because plain json sorts its keys and would lose the order that
  // was sent.
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(list.body)[0]), (std::vector<std::string>{"id", "matched_at", "bolo_id", "matched_node_id",
                                                          "matched_by_tenant_id", "edges"}));
  // The oldest match comes first, so the first node created leads the list.
  EXPECT_EQ(rows[0]["matched_node_id"], by_route);
  EXPECT_EQ(rows[0]["edges"]["bolo"]["consortium_id"], kC1);
}

// Creates nodes faster than it waits for them and restarts the server straight away, to show that
// a stop does not drop queued work.
TEST_P(WatchListsE2E, WhatIsQueuedAtAShutdownIsStillMatched) {
  const std::string bolo = Post(admin_, kC1, "late", R"(value CONTAINS "late")")["id"];
  constexpr int kNodes = 30;
  for (int i = 0; i < kNodes; ++i) Hash("late-" + std::to_string(i));
  // Stopped at once: the follow-ups still queued are matched before the end.
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  // Counted once, without waiting: all 30 must be there as soon as the restart returns.
  EXPECT_EQ(Matches(Of(bolo)), kNodes);
}

// Fills the table directly, so that the times are known and the limit, the order and the tenant
// filter can be checked by id.
TEST_P(WatchListsE2E, TheFiftyOldestUndismissedDismissAndMarkAllRead) {
  const std::string bolo = Post(admin_, kC1, "seen", R"(tlp = "red")")["id"];
  // Sixty rows, ten more than one answer holds.
  for (int i = 0; i < 60; ++i) {
    // An id takes 36 characters and a quoted time 22, so both fit with their closing zero.
    char id[40], at[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    // Row 0 gets 10:59 and row 59 gets 10:00, so an order by id and an order by time give opposite
    // results.
    std::snprintf(at, sizeof at, "'2026-03-01T10:%02d:00Z'", 59 - i);  // the later ids are the older
    // The match id serves as the node id too; no such node exists, and the listing does not need
    // one.
    s_->Sql(std::string("INSERT INTO bolo_matches (id, matched_at, bolo_id, matched_node_id, matched_by_tenant_id, "
                        "notified) VALUES ('") + id + "', " + at + ", '" + bolo + "', '" + id + "', '" + tenant_ +
            "', " + (s_->backend() == "postgres" ? "false" : "0") + ")");
  }
  // Another tenant's match, older than all the rest: it would head the list if the rows were not
  // filtered by tenant.
  s_->Sql("INSERT INTO bolo_matches (id, matched_at, bolo_id, matched_node_id, matched_by_tenant_id, notified) "
          "VALUES ('00000000-0000-4000-8000-0000000000ff', '2026-01-01T00:00:00Z', '" + bolo + "', '" + bolo + "', '" +
          kT2 + "', " + (s_->backend() == "postgres" ? "false" : "0") + ")");
  json rows = Answer(Call(admin_, "GET", "/notifications/"));
  ASSERT_EQ(rows.size(), 50u);
  // The oldest is row 59, and fifty rows down from there end at row 10; rows 9 to 0 are the newest
  // and do not fit.
  EXPECT_EQ(rows[0]["id"], "00000000-0000-4000-8000-000000000059");
  EXPECT_EQ(rows[49]["id"], "00000000-0000-4000-8000-000000000010");
  EXPECT_EQ(rows[0]["edges"]["bolo"]["title"], "seen");
  // One dismissed (twice: still 204); another tenant's match is not ours.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call(admin_, "POST", "/notifications/00000000-0000-4000-8000-000000000059/dismiss/").status, 204);
  }
  probe::Reply other = Call(admin_, "POST", "/notifications/00000000-0000-4000-8000-0000000000ff/dismiss/");
  // Answered as not found, the same as an id that does not exist.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(ErrorText(other), "notification not found");
  // The second dismissal changed nothing: still one marked row.
  EXPECT_EQ(Matches("notified = " + std::string(s_->backend() == "postgres" ? "true" : "1")), 1);
  rows = Answer(Call(admin_, "GET", "/notifications/"));
  // 59 are left, so the answer is full again: it now starts at row 58, and row 9 moves in at the
  // end.
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["id"], "00000000-0000-4000-8000-000000000058");
  probe::Reply all = Call(admin_, "POST", "/notifications/mark-all-read/");
  EXPECT_EQ(all.status, 204);
  EXPECT_EQ(all.body, "");
  // All 59 are marked, not just the fifty that were listed; otherwise nine would show up here.
  EXPECT_EQ(Answer(Call(admin_, "GET", "/notifications/")).size(), 0u);
  // With nothing left to mark the call still succeeds.
  EXPECT_EQ(Call(admin_, "POST", "/notifications/mark-all-read/").status, 204);
  // The other tenant's match stays undismissed.
  EXPECT_EQ(Matches("matched_by_tenant_id = '" + std::string(kT2) + "' AND notified = " +
                    (s_->backend() == "postgres" ? "false" : "0")),
            1);
}

INSTANTIATE_TEST_SUITE_P(Backends, WatchListsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A node received from a peer installation is matched for the tenant it is
// materialised for.
class PeerWatchListE2E : public BackendTest {};

// Runs one server against a fake broker that plays the peer, and follows a shared node from the
// broker's inbox to the notification.
TEST_P(PeerWatchListE2E, ANodeSharedByAPeerIsMatched) {
  // Declared before the server, so that it is still there while the server stops.
  testsupport::FakeBroker broker;
  ASSERT_TRUE(broker.ready());
  BackendServer s(GetParam(), {"--broker-url=" + broker.URL(), "--verbose", "--broker-poll-interval=0"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string tenant = TwoInstallations::TenantOf(s);
  // Registration goes on after the server is ready. The test waits for it, because the broker
  // addresses the share to this tenant.
  ASSERT_TRUE(Eventually([&] { return RegisteredAt(broker, tenant); }));
  const probe::Headers admin = SignInWithCsrfCookie(s);
  // The broker gives the peer its id. The same id must be used for the tenant row, the membership
  // and the sender of the share.
  const std::string peer = broker.NewPeer()["tenant_id"];
  const std::string c = TwoInstallations::kConsortium;
  s.Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + peer + "', " + kWhen + ", " + kWhen +
        ", 'Peer')");
  s.Sql("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('" + c + "', " + kWhen +
        ", " + kWhen + ", 'Across', 'across', '')");
  // Both sides have to be members: the administrator to create the list, the peer as the source of
  // the share.
  TwoInstallations::Membership(s, "00000000-0000-4000-8000-00000000c0a1", tenant, "owner");
  TwoInstallations::Membership(s, "00000000-0000-4000-8000-00000000c0b1", peer, "member");
  // The list exists before the share arrives, so the node is tested against it on arrival. The
  // expression asks for the type and the value, and the shared node carries both.
  probe::Reply made = s.Do("POST", "/api/v1/consortium/" + c + "/bolo/", admin,
                           json{{"title", "peer"}, {"query", R"(value = "ab12" AND type_name = "hbi")"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string bolo = Answer(made)["id"];

  const std::string node = "00000000-0000-4000-8000-00000000aa01";
  // A share put into the inbox as if the peer had sent it, addressed to our tenant within the
  // common consortium.
  broker.Control("inbox/signed", {{"tenant_id", peer}, {"recipient_tenant_id", tenant}, {"consortium_id", c},
                                  {"type", "share"},
                                  {"payload", {{"node_type_name", "hbi"}, {"node_id", node},
                                               {"properties", {{"value", "ab12"}}}, {"tlp", "green"},
                                               {"status", "active"}}}});
  // 202 says only that the sync was accepted; fetching, storing and matching follow, hence the
  // wait below.
  ASSERT_EQ(s.Do("POST", "/api/v1/relay/sync/", admin).status, 202);
  // Looks for exactly one match, booked to the receiving tenant and not to the peer.
  ASSERT_TRUE(Eventually([&] {
    return Rows(s, "bolo_matches WHERE bolo_id = '" + bolo + "' AND matched_by_tenant_id = '" + tenant + "'") == 1;
  })) << s.process().Stderr();
  json rows = Answer(s.Do("GET", "/api/v1/notifications/", admin));
  ASSERT_EQ(rows.size(), 1u);
  // Compared with the id of the receiver's own stored copy, read from the database, and not with
  // the id the peer sent. The query must find a single node, as a second id would make the texts
  // differ.
  EXPECT_EQ(rows[0]["matched_node_id"],
            s.Sql("SELECT id FROM graph_nodes WHERE graph_node_org = '" + tenant + "' AND type_name = 'hbi'"));
}

INSTANTIATE_TEST_SUITE_P(Backends, PeerWatchListE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
