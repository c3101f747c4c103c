// The review of queued node edits against the real nqdb: who sees and may
// decide a change, approval (with the stale check and force), rejection, a
// queued archive, and two reviewers approving the same change at once.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Sets up one node joined to one cluster that the admin owns, plus a second operator, the writer,
// who owns no cluster. Once SetUp has put the tenant in review-required mode, the writer's edits
// answer 202 and wait as rows of pending_changes, while the admin's own edits still apply at once
// with 200. The tests queue through Queue(), decide as the admin through the HTTP routes, and then
// compare the row's review_status with the node itself.
class PendingChangeE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so this one has
    // to look for it before it uses the session.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string tenant =
        s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    const std::string admin_id = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "writer@example.com");
    writer_ = SignIn(*s_, "writer@example.com");
    node_ = NewNode({{"type_name", "hbi"}, {"properties", {{"value", "abc"}, {"hash_type", "sha256"}, {"n", 1}}}});
    cluster_ = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "c"}}}});
    // The edge ties the node to the cluster, and the ownership set next makes the admin the one
    // who may decide changes to that node.
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                   json{{"type_name", "forms"}, {"from_node_id", node_}, {"to_node_id", cluster_}}.dump())
                  .status,
              201);
    ASSERT_EQ(Call(admin_, "PUT", "/cluster/" + cluster_ + "/ownership/", json{{"owner_user_ids", {admin_id}}}.dump())
                  .status,
              200);
    // Comes last because the writes above expect 201 and 200, not the 202 of a queued edit.
    s_->Sql("UPDATE tenants SET default_cluster_mode = 'review-required' WHERE id = '" + tenant + "'");
  }
  // A non-owner's edit, queued: the pending change's id.
  std::string Queue(const std::string& method, const std::string& body = "") {
    probe::Reply r = Call(writer_, method, "/graph/nodes/" + node_, body);
    // EXPECT rather than ASSERT, since ASSERT needs a void function. A JSON object without an id
    // yields an empty string, which then fails in the caller's checks.
    EXPECT_EQ(r.status, 202) << r.body;
    return json::parse(r.body, nullptr, false).value("pending_change_id", "");
  }
  json Node() { return json::parse(Call(admin_, "GET", "/graph/nodes/" + node_).body, nullptr, false); }
  // Reads the row straight from the database, so a decision is checked apart from what the route
  // answered.
  std::string Status(const std::string& id) {
    return s_->Sql("SELECT review_status FROM pending_changes WHERE id = '" + id + "'");
  }

  probe::Headers writer_;
  std::string node_, cluster_;
};

TEST_P(PendingChangeE2E, OwnerApprovesAfterTheStaleCheck) {
  const std::string id = Queue("PUT", R"({"note":"by writer","properties":{"n":2}})");

  // The writer owns no cluster: sees nothing and may decide nothing.
  EXPECT_EQ(json::parse(Call(writer_, "GET", "/pending-changes/").body), (json{{"changes", json::array()}, {"count", 0}}));
  probe::Reply refused = Call(writer_, "POST", "/pending-changes/" + id + "/approve/");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(ErrorText(refused), "you do not own the cluster for this pending change");
  // The refused approval must not have decided the change, as the admin goes on to approve this
  // same id.
  EXPECT_EQ(Status(id), "pending");

  probe::Reply listed = Call(admin_, "GET", "/pending-changes/");
  json list = json::parse(listed.body);
  ASSERT_EQ(list["count"], 1) << list.dump();
  // The answers keep their key order; each change is its record's JSON form.
  const auto ordered = nlohmann::ordered_json::parse(listed.body);
  EXPECT_EQ(KeyOrder(ordered), (std::vector<std::string>{"changes", "count"}));
  const std::vector<std::string> change_keys = KeyOrder(ordered["changes"][0]);
  // Guards the begin() + 4 and back() below, which need that many keys to exist.
  ASSERT_GE(change_keys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(change_keys.begin(), change_keys.begin() + 4),
            (std::vector<std::string>{"id", "created_at", "updated_at", "tlp"}));
  EXPECT_EQ(change_keys.back(), "edges");
  // find() gives end() for a missing key, so a missing change_type fails here. A missing
  // change_details would pass this line and is caught by the note comparison further down.
  EXPECT_LT(std::find(change_keys.begin(), change_keys.end(), "change_type") - change_keys.begin(),
            std::find(change_keys.begin(), change_keys.end(), "change_details") - change_keys.begin());
  EXPECT_EQ(list["changes"][0]["id"], id);
  EXPECT_EQ(list["changes"][0]["edges"]["target_node"]["id"], node_);
  EXPECT_EQ(list["changes"][0]["edges"]["cluster"]["id"], cluster_);
  EXPECT_EQ(list["changes"][0]["change_details"]["after"]["note"], "by writer");

  // The owner edits the note meanwhile: the change is stale until forced.
  ASSERT_EQ(Call(admin_, "PUT", "/graph/nodes/" + node_, R"({"note":"owner"})").status, 200);
  // Just the exact text "true" forces an approval: "1", "TRUE" and "yes" are answered with the
  // same 409 as no query at all. The loop reuses one id, so it also shows that a stale refusal
  // leaves the change open.
  for (const std::string q : {"", "?force=1", "?force=TRUE", "?force=yes"}) {
    probe::Reply stale = Call(admin_, "POST", "/pending-changes/" + id + "/approve/" + q);
    ASSERT_EQ(stale.status, 409) << q << ": " << stale.body;
    json b = json::parse(stale.body);
    EXPECT_EQ(b["stale"], true);
    // The queued edit touches note and n, but the owner changed note alone, so n is not reported.
    EXPECT_EQ(b["stale_fields"], json::array({"note"}));
    EXPECT_EQ(b["error"], "the node changed since this was proposed \u2014 approving would overwrite the newer state");
    EXPECT_EQ(KeyOrder(stale), (std::vector<std::string>{"error", "stale", "stale_fields", "hint"}));
  }
  EXPECT_EQ(Status(id), "pending");
  EXPECT_EQ(Node()["note"], "owner");

  // Forcing applies the whole queued edit: the note goes from "owner" back to "by writer", and n
  // goes from 1 to 2.
  probe::Reply ok = Call(admin_, "POST", "/pending-changes/" + id + "/approve/?force=true");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body), (json{{"status", "approved"}, {"id", id}, {"applied", true}}));
  EXPECT_EQ(KeyOrder(ok), (std::vector<std::string>{"status", "id", "applied"}));
  json node = Node();
  EXPECT_EQ(node["note"], "by writer");
  EXPECT_EQ(node["properties"]["n"], 2);
  EXPECT_EQ(Status(id), "approved");

  // Force overrides staleness, not a decision already made.
  probe::Reply again = Call(admin_, "POST", "/pending-changes/" + id + "/approve/?force=true");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorText(again), "already decided");
  EXPECT_EQ(json::parse(again.body)["review_status"], "approved");
  EXPECT_EQ(json::parse(Call(admin_, "GET", "/pending-changes/").body)["count"], 0);

  // A queued delete carries the archiving, and approving it archives.
  const std::string del = Queue("DELETE");
  // A queued delete must leave the node as it is until approval. An absent archived key counts as
  // false here.
  EXPECT_FALSE(Node().value("archived", false));
  // No force is needed, because nothing has edited the node since this delete was queued.
  ASSERT_EQ(Call(admin_, "POST", "/pending-changes/" + del + "/approve/").status, 200);
  // The CASE turns the boolean into the same text on both databases, which print booleans
  // differently.
  EXPECT_EQ(s_->Sql("SELECT CASE WHEN archived THEN 'yes' ELSE 'no' END FROM graph_nodes WHERE id = '" + node_ + "'"),
            "yes");

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // A malformed id is refused with 400, while a well-formed one that matches no change gets 404.
  for (const Case& tc : std::vector<Case>{{"/pending-changes/nope/approve/", 400, "invalid id"},
                                          {"/pending-changes/00000000-0000-4000-8000-0000000000ff/approve/", 404,
                                           "pending change not found"},
                                          {"/pending-changes/nope/reject/", 400, "invalid id"}}) {
    probe::Reply r = Call(admin_, "POST", tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.path << ": " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.path;
  }
}

TEST_P(PendingChangeE2E, RejectLeavesTheNodeAndRecordsTheReason) {
  // Two changes to the same node may be pending together, and deciding one leaves the other open.
  const std::string a = Queue("PUT", R"({"note":"a"})");
  const std::string b = Queue("PUT", R"({"note":"b"})");

  // A body with an unknown key is refused before anything is decided, so the same change can still
  // be rejected properly below.
  probe::Reply bad = Call(admin_, "POST", "/pending-changes/" + a + "/reject/", R"({"why":"x"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Status(a), "pending");

  probe::Reply r = Call(admin_, "POST", "/pending-changes/" + a + "/reject/", R"({"reason":"not now"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"status", "rejected"}, {"id", a}, {"reason", "not now"}, {"discarded", false}}));
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"status", "id", "reason", "discarded"}));
  EXPECT_EQ(s_->Sql("SELECT reason FROM pending_changes WHERE id = '" + a + "'"), "not now");

  // Rejecting without a body is allowed and reports an empty reason.
  probe::Reply empty = Call(admin_, "POST", "/pending-changes/" + b + "/reject/");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json::parse(empty.body)["reason"], "");
  EXPECT_EQ(Status(b), "rejected");
  // Neither "a" nor "b" reached the node; a note that was not set at all reads as empty here.
  EXPECT_EQ(Node().value("note", ""), "");

  // A rejection is as final as an approval: the late approval gets 409 and is told the status that
  // stands.
  probe::Reply late = Call(admin_, "POST", "/pending-changes/" + a + "/approve/");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(json::parse(late.body)["review_status"], "rejected");
}

// Two reviewers approving the same change at once: one applies it, the other
// is told it is decided.
TEST_P(PendingChangeE2E, ConcurrentApprovalsApplyOnce) {
  // Which request wins depends on timing, so the race is run several times with a fresh change in
  // each round.
  for (int round = 0; round < 4; ++round) {
    const std::string id = Queue("PUT", json{{"note", "round " + std::to_string(round)}}.dump());
    auto approve = [&] { return Call(admin_, "POST", "/pending-changes/" + id + "/approve/").status; };
    auto first = std::async(std::launch::async, approve);
    auto second = std::async(std::launch::async, approve);
    std::vector<int> got = {first.get(), second.get()};
    // Either thread may be the winner. Sorting makes {200, 409} and {409, 200} compare alike,
    // while two 200s or two 409s still fail.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{200, 409})) << "round " << round;
    EXPECT_EQ(Status(id), "approved");
    // The note differs in each round, so a value left by the round before cannot satisfy this
    // check.
    EXPECT_EQ(Node()["note"], "round " + std::to_string(round));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PendingChangeE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
