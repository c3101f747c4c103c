// Node updates against the real nqdb: the property change log they leave, and
// what cluster governance makes of an edit by someone who does not own the
// cluster (refused, or queued with the node unchanged).
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Both tests here rely on the fixture's running server s_ and the administrator's session admin_,
// and they share kHbi as the node they edit.
class NodeUpdateE2E : public SignedInTest {
 protected:
  // Parses without exceptions, so a body that is not JSON comes back as a discarded value and
  // fails the caller's comparison instead of throwing. The status is not looked at: an error reply
  // is returned like any other.
  json Get(const std::string& path) { return json::parse(Call(admin_, "GET", path).body, nullptr, false); }
};

// The property n is there to be sent again with the value 1 it already has, which must not count
// as a change. The hash_type is needed because creation refuses an hbi that gives neither it nor
// an artifact_type.
const json kHbi = {{"type_name", "hbi"}, {"properties", {{"value", "abc"}, {"hash_type", "sha256"}, {"n", 1}}}};

TEST_P(NodeUpdateE2E, PatchWritesTheNodeAndLogsChangedProperties) {
  const std::string id = NewNode(kHbi);
  // The patch holds four kinds of property at once: n repeats its value, value goes from abc to
  // def, extra is null without ever having existed, and c is new. Only value and c may reach the
  // log.
  probe::Reply r = Call(admin_, "PUT", "/graph/nodes/" + id,
                        R"({"tlp":"amber","note":"seen","properties":{"n":1,"value":"def","extra":null,"c":4}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json node = json::parse(r.body);
  EXPECT_EQ(node["tlp"], "amber");
  EXPECT_EQ(node["note"], "seen");
  EXPECT_EQ(node["properties"]["value"], "def");
  EXPECT_EQ(node["properties"]["c"], 4);
  // A null takes a property away, so for a key the node never had it must not leave a stored null
  // behind.
  EXPECT_FALSE(node["properties"].contains("extra"));
  EXPECT_EQ(node["provenance"]["kind"], "user");

  ASSERT_EQ(Call(admin_, "PUT", "/graph/nodes/" + id, R"({"properties":{"c":null}})").status, 200);
  json log = Get("/graph/nodes/" + id + "/property-changes");
  // The three entries are the change of value, the addition of c and, from the second request, its
  // removal. The repeated n and the null extra leave none.
  ASSERT_EQ(log["total"], 3) << log.dump();
  std::map<std::string, json> by_key;
  // The key c has two entries and the later one in the list overwrites the earlier, so the map is
  // read only for value, which occurs once. The removal of c is read from entries[0] instead.
  for (const auto& e : log["entries"]) by_key[e["property_key"].get<std::string>()] = e;
  // Newest first: the removal of "c" comes before its addition.
  EXPECT_EQ(log["entries"][0]["property_key"], "c");
  EXPECT_EQ(log["entries"][0]["old_value"], 4);
  // A removal leaves the key new_value out altogether instead of giving it as null.
  EXPECT_FALSE(log["entries"][0].contains("new_value"));
  EXPECT_EQ(by_key["value"]["old_value"], "abc");
  EXPECT_EQ(by_key["value"]["new_value"], "def");
  EXPECT_EQ(by_key["value"]["source"], "manual");
  EXPECT_FALSE(by_key["value"]["actor_id"].get<std::string>().empty());
  // The total counts the entries returned, not all that are logged: with limit=1 it is 1 although
  // three exist.
  EXPECT_EQ(Get("/graph/nodes/" + id + "/property-changes?limit=1")["total"], 1);
  // A negative or non-numeric limit is not refused. Both requests still answer with all three
  // entries.
  EXPECT_EQ(Get("/graph/nodes/" + id + "/property-changes?limit=-3")["total"], 3);
  EXPECT_EQ(Get("/graph/nodes/" + id + "/property-changes?limit=x")["total"], 3);
  // For a well-formed id without a node the log is an empty list, while a PUT to the same id is a
  // 404 in the cases below. The parentheses around the expected value keep the macro from
  // splitting it at its commas.
  json none = Get("/graph/nodes/00000000-0000-4000-8000-0000000000ff/property-changes");
  EXPECT_EQ(none, (json{{"entries", json::array()}, {"total", 0}}));

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The rows run in order against the node patched above, and each is refused, so the node is the
  // same afterwards. The bodies of {} show that the id is judged even when there is nothing to
  // change.
  const std::vector<Case> cases = {
      {"PUT", "/graph/nodes/" + id, R"({"tlp":"WHITE"})", 400,
       R"(invalid tlp level "WHITE": must be one of [white green amber red])"},
      {"PUT", "/graph/nodes/" + id, R"({"tlp":""})", 400,
       R"(invalid tlp level "": must be one of [white green amber red])"},
      {"PUT", "/graph/nodes/" + id, R"({"properties":{"value":null}})", 400, ""},
      {"PUT", "/graph/nodes/nope", "{}", 400, "invalid id"},
      {"PUT", "/graph/nodes/00000000-0000-4000-8000-0000000000ff", "{}", 404, "not found"},
      {"GET", "/graph/nodes/nope/property-changes", "", 400, "invalid node id"},
  };
  for (const auto& tc : cases) {
    probe::Reply got = Call(admin_, tc.method, tc.path, tc.body);
    EXPECT_EQ(got.status, tc.status) << tc.path << " " << tc.body << ": " << got.body;
    // An empty error means that only the status is compared, as for the null sent for value.
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(got), tc.error) << tc.body;
    }
  }
  // Archiving and restoring go through the same patch.
  ASSERT_EQ(Call(admin_, "DELETE", "/graph/nodes/" + id).status, 204);
  ASSERT_EQ(Call(admin_, "PUT", "/graph/nodes/" + id, R"({"archived":false})").status, 200);
  // With the default of false, a reply that leaves archived out counts as restored too.
  EXPECT_FALSE(Get("/graph/nodes/" + id).value("archived", false));
}

// A non-owner's edit of a node that forms an owned cluster: refused under
// "members-only", queued under "review-required" — a delete too — while the
// owner's own edit goes through.
TEST_P(NodeUpdateE2E, GovernanceRefusesOrQueuesANonOwnersEdit) {
  // The tenant id is needed to switch the cluster mode in the database, and the administrator's id
  // to name the owner and to find the notification later.
  const std::string tenant = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  const std::string admin_id = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "writer@example.com");
  const auto writer = SignIn(*s_, "writer@example.com");
  const std::string node = NewNode(kHbi);
  const std::string cluster = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "c"}}}});
  // The edge of type forms, from the node to the cluster, is what puts the node under the
  // cluster's rules.
  ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                 json{{"type_name", "forms"}, {"from_node_id", node}, {"to_node_id", cluster}}.dump())
                .status,
            201);
  // Ownership has to be set before the writer's requests, since the mode is tested on someone who
  // is not an owner. The inner braces around admin_id make a JSON array with one element.
  ASSERT_EQ(Call(admin_, "PUT", "/cluster/" + cluster + "/ownership/", json{{"owner_user_ids", {admin_id}}}.dump())
                .status,
            200);
  const std::string patch = R"({"note":"by writer","properties":{"n":2}})";

  // The mode is changed in the database while the server runs, so the next request has to be
  // judged by the new value.
  s_->Sql("UPDATE tenants SET default_cluster_mode = 'members-only' WHERE id = '" + tenant + "'");
  probe::Reply denied = Call(writer, "PUT", "/graph/nodes/" + node, patch);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(ErrorText(denied), "cluster ownership forbids this operation: this node belongs to a members-only cluster (" +
                                   cluster + ") you do not own");

  s_->Sql("UPDATE tenants SET default_cluster_mode = 'review-required' WHERE id = '" + tenant + "'");
  probe::Reply queued = Call(writer, "PUT", "/graph/nodes/" + node, patch);
  ASSERT_EQ(queued.status, 202) << queued.body;
  json q = json::parse(queued.body);
  EXPECT_EQ(q["queued"], true);
  EXPECT_EQ(q["cluster_id"], cluster);
  EXPECT_EQ(q["message"],
            "this cluster requires owner review \u2014 your edit is queued and the node is unchanged until it is approved");
  json unchanged = Get("/graph/nodes/" + node);
  // The default makes a missing note and an empty one equal, since the node was created without
  // one.
  EXPECT_EQ(unchanged.value("note", ""), "");
  EXPECT_EQ(unchanged["properties"]["n"], 1);
  // A queued edit is not logged as a property change, because nothing on the node has changed yet.
  EXPECT_EQ(Get("/graph/nodes/" + node + "/property-changes")["total"], 0);
  json details = json::parse(s_->Sql("SELECT change_details FROM pending_changes WHERE id = '" +
                                     q["pending_change_id"].get<std::string>() + "'"));
  // The stored details hold both sides of the edit, so the note the writer sent is kept here while
  // the node still has none.
  EXPECT_EQ(details["after"]["note"], "by writer");
  EXPECT_EQ(details["before"]["note"], "");
  // The cluster's owner is told, once, what waits for review.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM notifications WHERE kind = 'cluster_change' AND recipient_user_ref = '" +
                    admin_id + "' AND cluster_ref = '" + cluster + "'"),
            "1");
  // The message is the kind of change, a colon and the node's label. The label is read back from
  // the node, so the test does not depend on how it is formed.
  EXPECT_EQ(s_->Sql("SELECT message FROM notifications WHERE kind = 'cluster_change'"),
            "update_properties: " + Get("/graph/nodes/" + node).value("semantic_label", ""));

  probe::Reply del = Call(writer, "DELETE", "/graph/nodes/" + node);
  ASSERT_EQ(del.status, 202) << del.body;
  EXPECT_FALSE(Get("/graph/nodes/" + node).value("archived", false));
  // The queued delete joins the queued edit and does not replace it, which makes two rows.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM pending_changes"), "2");

  // The owner's edit is not governed.
  EXPECT_EQ(Call(admin_, "PUT", "/graph/nodes/" + node, patch).status, 200);
}

// Without a name generator the runs are told apart by index: /0 is sqlite and /1 is postgres.
INSTANTIATE_TEST_SUITE_P(Backends, NodeUpdateE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
