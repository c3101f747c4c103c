// The bell and cluster follows against the real nqdb: the unread inbox and
// its limit, dismissing, following at a level, and who may follow what.
#include "e2e_session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The ids are fixed so that the inserted rows and the requests can name the same records. Their
// last group contains letters, so they cannot clash with the ids of the 60 generated
// notifications, whose last group is all decimal digits.
constexpr const char* kOwnCluster = "0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9001";
constexpr const char* kOwnHost = "0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9002";
constexpr const char* kForeignCluster = "0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9003";
constexpr const char* kOtherUsersNote = "0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9fff";

// The counts below, such as 61 rows in the whole table, hold only on a database to which nothing
// else adds notifications.
class NotificationE2E : public BackendTest {};

TEST_P(NotificationE2E, InboxAndFollows) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Reply in = LogIn(s);
  ASSERT_EQ(in.status, 200) << in.body;
  const probe::Headers h = SessionHeaders(json::parse(in.body).value("sessionid", ""));
  const std::string me = s.Sql("SELECT id FROM users WHERE email = 'ops@example.com'");

  probe::Reply r = s.Do("GET", "/api/v1/notifications/inbox/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty inbox has to be an empty array with a count of 0, not null. This also makes sure that
  // the counts below start from nothing.
  EXPECT_EQ(json::parse(r.body), (json{{"notifications", json::array()}, {"count", 0}}));

  // 60 unread notifications of the caller and one of another user.
  std::string values;
  // Sixty rows are ten more than the inbox returns, so the limit shows. The creation time rises by
  // a second with each i, which gives the rows one definite order.
  for (int i = 0; i < 60; ++i) {
    // For i = 7 the id ends in 000000000007, the creation time is 00:00:07 and the message is n7.
    // The first placeholder is the comma between rows, empty for the first one.
    values += fmt::format("{}('0b7e8c6a-1d2e-4f30-8a4b-{:012d}', '2030-01-01T00:{:02d}:{:02d}Z', "
                          "'2030-01-01T00:00:00Z', 't', '{}', 'action', 'vuln_exposure', 'n{}')",
                          i ? ", " : "", i, i / 60, i % 60, me, i);
  }
  values += fmt::format(", ('{}', '2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z', 't', "
                        "'0b7e8c6a-1d2e-4f30-8a4b-000000000abc', 'action', 'vuln_exposure', 'theirs')",
                        kOtherUsersNote);
  // The column order must match the tuples built above. No read_at is given, so all 61 rows start
  // unread.
  s.Sql("INSERT INTO notifications (id, created_at, updated_at, tenant_ref, recipient_user_ref, category, kind, "
        "message) VALUES " + values);

  r = s.Do("GET", "/api/v1/notifications/inbox/", h);
  json box = json::parse(r.body);
  // The count is that of the notifications returned, 50, not of the 60 unread ones. Only the start
  // of the body is printed on failure, as the whole would be long.
  ASSERT_EQ(box["count"], 50) << r.body.substr(0, 300);
  EXPECT_EQ(box["notifications"][0]["message"], "n59");
  // Newest first, position 49 holds n10, since 59 - 49 = 10; n9 to n0 fall outside the limit.
  EXPECT_EQ(box["notifications"][49]["message"], "n10");
  // Fields without a value are left out of the entry, not sent as null.
  EXPECT_FALSE(box["notifications"][0].contains("read_at"));
  EXPECT_FALSE(box["notifications"][0].contains("actor_user_ref"));

  const std::string newest = box["notifications"][0]["id"];
  // The order of the rows matters: the last repeats the one before it and shows that dismissing
  // twice is no error. Another user's notification answers as not found, not as forbidden.
  struct Case {
    std::string id;
    int status;
    std::string error;
  } cases[] = {{"abc", 400, "invalid notification id"},
               {kOtherUsersNote, 404, "notification not found"},
               {newest, 204, ""},
               {newest, 204, ""}};  // already read: read again
  for (const auto& tc : cases) {
    r = s.Do("DELETE", "/api/v1/notifications/inbox/" + tc.id + "/", h);
    EXPECT_EQ(r.status, tc.status) << tc.id << " " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error);
    }
  }
  // The refused request must also have left the other user's row unread, which the 404 alone does
  // not show.
  EXPECT_EQ(s.Sql(std::string("SELECT count(*) FROM notifications WHERE read_at IS NULL AND id = '") +
                  kOtherUsersNote + "'"),
            "1");
  // With n59 dismissed, n58 moves to the front.
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/notifications/inbox/", h).body)["notifications"][0]["message"], "n58");
  EXPECT_EQ(s.Do("POST", "/api/v1/notifications/inbox/mark-all-read/", h).status, 204);
  // There were 59 unread rows and only 50 are listed at a time. Had just the listed ones been
  // marked, nine would show up now.
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/notifications/inbox/", h).body)["count"], 0);
  // The 60 rows of the caller and the one of the other user are all still there.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM notifications"), "61");  // read, not deleted

  // (The statements go through a shell: double quotes are escaped.)
  // An own cluster, an own node that is not a cluster, and a cluster of
  // another tenant that is shared nowhere.
  const std::string own = s.Sql("SELECT user_tenant FROM users WHERE email = 'ops@example.com'");
  // The test does not create this tenant, so it has to be in the database from the start.
  const std::string other = s.Sql("SELECT id FROM tenants WHERE name = 'nqx-bounty'");
  // Two layers of escaping apply to the properties: format turns the doubled braces into single
  // ones, and the shell drops the backslashes before the quotes, which leaves {"name":"Tide"}. The
  // label of that cluster is empty, so the name in the follow list can only come from the
  // property.
  s.Sql(fmt::format("INSERT INTO graph_nodes (id, created_at, updated_at, tlp, type_name, semantic_label, "
                    "properties, graph_node_org) VALUES "
                    "('{}', '2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z', 'white', 'cluster', '', "
                    "'{{\\\"name\\\":\\\"Tide\\\"}}', '{}'), "
                    "('{}', '2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z', 'white', 'hbi', 'h', NULL, '{}'), "
                    "('{}', '2030-01-01T00:00:00Z', '2030-01-01T00:00:00Z', 'white', 'cluster', 'Secret', NULL, '{}')",
                    kOwnCluster, own, kOwnHost, own, kForeignCluster, other));

  const std::string follow = std::string("/api/v1/cluster/") + kOwnCluster + "/follow/";
  r = s.Do("GET", follow, h);
  EXPECT_EQ(json::parse(r.body), (json{{"following", false}, {"level", ""}}));
  // The rows pin the order of the checks: the level before the cluster's existence, and that
  // before its type. An empty body is no error in itself, since the rows that send one fail on the
  // id or the target.
  struct FollowCase {
    std::string cluster, body;
    int status;
    std::string error;
  } refused[] = {
      {"abc", "", 400, "invalid cluster id"},
      {kOwnCluster, R"({"level":"Nodes"})", 400, "level must be insights, detections, or nodes"},
      {"0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9eee", R"({"level":"Nodes"})", 400,
       "level must be insights, detections, or nodes"},  // the level is checked first
      {"0b7e8c6a-1d2e-4f30-8a4b-5c6d7e8f9eee", "", 404, "cluster not found"},
      {kOwnHost, "", 400, "target is not a cluster"},
      {kForeignCluster, "", 404, "cluster not found"},  // not readable by the caller
      {kOwnCluster, R"({"level":"nodes","x":1})", 400,
       "unknown field \"x\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
      {kOwnCluster, R"({"level":"nodes"} {})", 400, "unexpected trailing content after the JSON body"},
  };
  for (const auto& tc : refused) {
    r = s.Do("POST", "/api/v1/cluster/" + tc.cluster + "/follow/", h, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.cluster << " " << tc.body << " " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.cluster << " " << tc.body;
  }

  // The 201 marks a new follow, so none of the refused requests above created one. An empty level
  // becomes detections.
  r = s.Do("POST", follow, h, R"({"level":""})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"following", true}, {"level", "detections"}}));
  // Following again changes the level of the existing follow and answers 200 instead of 201.
  r = s.Do("POST", follow, h, R"({"level":"nodes"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["level"], "nodes");
  EXPECT_EQ(json::parse(s.Do("GET", follow, h).body), (json{{"following", true}, {"level", "nodes"}}));

  // The list names the cluster by its "name" property; a deleted cluster stays
  // listed without a name.
  r = s.Do("GET", "/api/v1/follows/", h);
  // The extra pair of braces around the entry makes follows an array with one object in it.
  EXPECT_EQ(json::parse(r.body),
            (json{{"follows", {{{"cluster_ref", kOwnCluster}, {"level", "nodes"}, {"cluster_name", "Tide"}}}},
                  {"count", 1}}));
  // The row is deleted behind the server's back, so nothing gets the chance to clean up the
  // follow.
  s.Sql(std::string("DELETE FROM graph_nodes WHERE id = '") + kOwnCluster + "'");
  r = s.Do("GET", "/api/v1/follows/", h);
  EXPECT_EQ(json::parse(r.body)["follows"][0]["cluster_name"], "");

  // Unfollowing works although the cluster itself is already gone, unlike following, which needs a
  // readable cluster.
  EXPECT_EQ(s.Do("DELETE", follow, h).status, 204);
  EXPECT_EQ(s.Do("DELETE", follow, h).status, 204);  // nothing left to delete
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/follows/", h).body)["count"], 0);
}

// The whole sequence runs once for each backend, and the SQL it sends has to be valid in both.
INSTANTIATE_TEST_SUITE_P(Backends, NotificationE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
