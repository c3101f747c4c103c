// The /cluster routes against the real nqdb: a tenant's cluster records, and
// the ownership of its cluster graph nodes with the cluster-admin guard on
// every write, including replacements that race on one cluster.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Well-formed but never inserted, so routes pass the id check and answer 404.
const std::string kUnknown = "00000000-0000-4000-8000-0000000000ff";
// Brings its own SQL quotes and is pasted into statements as it stands.
const std::string kNow = "'2026-01-01T00:00:00Z'";

// The helpers are static and take the server as an argument, because each test starts a
// BackendServer of its own. They write rows straight into the tables, so a test can set up foreign
// tenants, graph nodes and groups without using other routes.
class ClusterE2E : public BackendTest {
 protected:
  // For INSERT and UPDATE only. SQLite prints nothing on success and PostgreSQL prints a tag that
  // starts with the statement's name; other output is taken as an error and fails the test. An
  // UPDATE that matches no row passes unnoticed.
  static std::string Exec(const BackendServer& s, const std::string& sql) {
    std::string out = s.Sql(sql);
    EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0 || out.rfind("UPDATE", 0) == 0) << sql << ": " << out;
    return out;
  }
  // Looked up by the administrator's email, as the tests do not choose this tenant's id.
  static std::string AdminTenant(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  static void AddTenant(const BackendServer& s, const std::string& id) {
    Exec(s, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " + kNow + ", " + kNow +
                ", 'other')");
  }
  static void AddNode(const BackendServer& s, const std::string& id, const std::string& type,
                      const std::string& tenant) {
    // (1=0) is a false that both databases accept: PostgreSQL does not take the integer 0 for a
    // boolean column, and SQLite evaluates the comparison to 0.
    Exec(s, "INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, draft, graph_node_org) "
            "VALUES ('" + id + "', " + kNow + ", " + kNow + ", 'white', (1=0), '" + type + "', (1=0), '" + tenant +
                "')");
  }
  static void AddGroup(const BackendServer& s, const std::string& id, const std::string& tenant,
                       const std::string& member) {
    Exec(s, "INSERT INTO user_groups (id, created_at, updated_at, tlp, archived, name, user_group_tenant) VALUES ('" +
                id + "', " + kNow + ", " + kNow + ", 'white', (1=0), 'g', '" + tenant + "')");
    // Membership is a column of the user's row. The user must therefore exist before this call, or
    // nobody joins the group, and a second group for the same user would replace the first.
    Exec(s, "UPDATE users SET user_group_members = '" + id + "' WHERE id = '" + member + "'");
  }
  // std::stoi throws when the output does not start with a number, so a failed query ends the test
  // instead of counting as zero.
  static int Count(const BackendServer& s, const std::string& sql) { return std::stoi(s.Sql(sql)); }
};

// The %s is a plain marker that UnknownField replaces; the text never goes through printf.
const std::string kUnknownField =
    "unknown field \"%s\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";
// Works on a copy, so the template can be used again. UnknownField("colour") gives a message that
// begins: unknown field "colour".
std::string UnknownField(const std::string& name) {
  std::string out = kUnknownField;
  return out.replace(out.find("%s"), 2, name);
}

// Two tenants use the same routes side by side. The second one's record must stay out of the first
// one's list and out of reach of its reads and updates.
TEST_P(ClusterE2E, RecordsOfTheCallersTenant) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string other_tenant = "00000000-0000-4000-8000-0000000000a2";
  AddTenant(s, other_tenant);
  // The tenant row is added first, because this operator is placed in it.
  AddOperator(s, "00000000-0000-4000-8000-0000000000b2", "else@example.com", other_tenant);
  const auto h = SignIn(s);
  const auto elsewhere = SignIn(s, "else@example.com");
  // No records gives an empty array, not null.
  EXPECT_EQ(s.Do("GET", "/api/v1/cluster/", h).body, "[]");

  // Only a name: the defaults are stored and the empty values left out of the answer.
  probe::Reply made = s.Do("POST", "/api/v1/cluster/", h, R"({"name":"Ember"})");
  ASSERT_EQ(made.status, 201) << made.body;
  json rec = json::parse(made.body);
  const std::string id = rec["id"];
  EXPECT_EQ(rec["risk"], "unknown");
  EXPECT_EQ(rec["require_share_approval"], true);
  for (const char* key : {"destructive", "description", "resource_level", "categorization"}) {
    EXPECT_FALSE(rec.contains(key)) << key;
  }
  // The lists are stored as empty JSON arrays even though the answer leaves them out. The bar
  // separates the two columns in the client's output.
  EXPECT_EQ(s.Sql("SELECT aliases, motivations FROM clusters WHERE id = '" + id + "'"), "[]|[]");
  // Two spaces pass as a name while the empty string is refused below, so names are not trimmed.
  ASSERT_EQ(s.Do("POST", "/api/v1/cluster/", h, R"({"name":"  ","aliases":["a","b"]})").status, 201);

  probe::Reply theirs = s.Do("POST", "/api/v1/cluster/", elsewhere, R"({"name":"Theirs"})");
  ASSERT_EQ(theirs.status, 201) << theirs.body;
  const std::string their_id = json::parse(theirs.body)["id"];
  json mine = json::parse(s.Do("GET", "/api/v1/cluster/", h).body);
  // "Ember" and the record with the blank name; "Theirs" is not among them.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/cluster/" + id + "/", h).body)["name"], "Ember");

  const std::string base = "/api/v1/cluster/";
  // The rows with two mistakes fix the order for PUT: an unknown id with a broken body is a 404,
  // so the record is looked up before the body is read. Another tenant's record answers exactly
  // like one that does not exist.
  Expect(s, h,
      {
          {"POST", base, R"({"name":""})", 400, "name is required"},
          {"POST", base, R"({"name":"x","colour":"red"})", 400, UnknownField("colour")},
          {"GET", base + "not-a-uuid/", "", 400, "invalid id"},
          {"GET", base + kUnknown + "/", "", 404, "not found"},
          {"GET", base + their_id + "/", "", 404, "not found"},
          {"PUT", base + "not-a-uuid/", "{}", 400, "invalid id"},
          {"PUT", base + kUnknown + "/", "{not json", 404, "not found"},
          {"PUT", base + their_id + "/", R"({"name":"mine now"})", 404, "not found"},
          {"PUT", base + id + "/", R"({"colour":"red"})", 400, UnknownField("colour")},
      });
  EXPECT_EQ(s.Do("POST", base, h).status, 400);  // an empty body
  // The refused PUT on the other tenant's record left its name as it was.
  EXPECT_EQ(s.Sql("SELECT name FROM clusters WHERE id = '" + their_id + "'"), "Theirs");

  // Given keys change, null and missing keys keep, an empty list clears.
  probe::Reply up = s.Do("PUT", base + id + "/", h,
                         R"({"aliases":["x"],"motivations":["m"],"destructive":true,"risk":"high"})");
  // Gives every field a value first, so that the next update can show which ones are kept and
  // which are cleared.
  ASSERT_EQ(up.status, 200) << up.body;
  up = s.Do("PUT", base + id + "/", h, R"({"aliases":[],"motivations":null,"name":""})");
  ASSERT_EQ(up.status, 200) << up.body;
  rec = json::parse(up.body);
  // An update accepts the empty name that a create refuses, and the answer then leaves the key
  // out.
  EXPECT_FALSE(rec.contains("name"));
  EXPECT_FALSE(rec.contains("aliases"));
  // Sent as null and therefore kept, while the empty aliases list in the same body cleared the
  // stored value. The flag and the risk were not sent at all and are kept too.
  EXPECT_EQ(rec["motivations"], json::array({"m"}));
  EXPECT_EQ(rec["destructive"], true);
  EXPECT_EQ(rec["risk"], "high");
  EXPECT_EQ(s.Sql("SELECT aliases FROM clusters WHERE id = '" + id + "'"), "[]");
}

// Records are answered in the record's JSON form (declaration order: risk
// before name, empty values left out, then the edges); the ownership views
// keep their own key order.
TEST_P(ClusterE2E, AnswersKeepTheirKeyOrder) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const auto h = SignIn(s);
  using Order = std::vector<std::string>;
  // The create below gives every optional field a non-empty value, so all fourteen keys have to
  // appear.
  const Order full = {"id",          "created_at", "updated_at",  "tlp",         "risk",
                      "name",        "resource_level", "categorization", "destructive", "aliases",
                      "motivations", "description", "require_share_approval", "edges"};
  probe::Reply made = s.Do("POST", "/api/v1/cluster/", h,
                           R"({"name":"Ember","risk":"high","resource_level":"r","categorization":"c",)"
                           R"("destructive":true,"aliases":["a"],"motivations":["m"],"description":"d"})");
  EXPECT_EQ(KeyOrder(made), full) << made.body;
  const std::string id = json::parse(made.body)["id"];
  EXPECT_EQ(KeyOrder(s.Do("GET", "/api/v1/cluster/" + id + "/", h)), full);
  // What is left once the update has emptied the six optional fields. Risk and name are not in
  // that update and keep their values.
  const Order lean = {"id", "created_at", "updated_at", "tlp", "risk", "name", "require_share_approval", "edges"};
  // A false `destructive` counts as empty and disappears like the empty strings and lists.
  EXPECT_EQ(KeyOrder(s.Do("PUT", "/api/v1/cluster/" + id + "/", h,
                      R"({"resource_level":"","categorization":"","destructive":false,"aliases":[],)"
                      R"("motivations":[],"description":""})")),
            lean);
  probe::Reply list = s.Do("GET", "/api/v1/cluster/", h);
  ASSERT_EQ(list.status, 200) << list.body;
  // Parsed as ordered_json, since the plain `json` type would sort the keys. The tenant has a
  // single record, so element 0 is the one just updated.
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(list.body).at(0)), lean);

  const std::string node = "00000000-0000-4000-8000-0000000000c1";
  // The ownership routes take the id of a graph node of type cluster, not the id of a cluster
  // record like the one made above.
  AddNode(s, node, "cluster", AdminTenant(s));
  const std::string me = s.Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  const std::string path = "/api/v1/cluster/" + node + "/ownership/";
  // Read before any owner is set: the keys are the same as with an owner, as the later read shows.
  EXPECT_EQ(KeyOrder(s.Do("GET", path, h)), (Order{"cluster_id", "owner_group", "owner_users", "enforced", "mode"}));
  EXPECT_EQ(KeyOrder(s.Do("PUT", path, h, json{{"owner_user_ids", {me}}}.dump())),
            (Order{"cluster_id", "owner_group", "owner_users", "enforced"}));
  EXPECT_EQ(KeyOrder(s.Do("GET", path, h)), (Order{"cluster_id", "owner_group", "owner_users", "enforced", "mode"}));
  // The answer to a PATCH carries only the settings, without the owners.
  EXPECT_EQ(KeyOrder(s.Do("PATCH", path, h, R"({"mode":"members-only"})")), (Order{"cluster_id", "enforced", "mode"}));
}

// Rbac refusals are recorded in the background: waits for `want` of them.
int RbacDenials(const BackendServer& s, int want) {
  int n = 0;
  // The result of Eventually is not used on purpose. After a timeout `n` still holds the last
  // count, and the caller's comparison then shows how many were found.
  Eventually([&] {
    // The pattern needs required_role before cluster_admin in the details, so refusals that
    // concern another role are not counted.
    n = std::stoi(s.Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial' AND details LIKE "
                        "'%required_role%cluster_admin%'"));
    return n >= want;
  });
  return n;
}

// The test works on one cluster throughout, so the order of its steps matters: it has no owner, is
// refused in many ways, gets users as owners, has its mode changed, is handed to a group and
// finally loses its ownership.
TEST_P(ClusterE2E, OwnershipReadsForMembersAndWritesForClusterAdmins) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string tenant = AdminTenant(s), other = "00000000-0000-4000-8000-0000000000a2";
  const std::string member = "00000000-0000-4000-8000-0000000000b1", outsider = "00000000-0000-4000-8000-0000000000b2";
  // `indicator` has the right tenant but the wrong type, and `foreign` the right type but the
  // wrong tenant. Both must answer like an id that does not exist.
  const std::string cluster = "00000000-0000-4000-8000-0000000000c1", spare = "00000000-0000-4000-8000-0000000000c2",
                    indicator = "00000000-0000-4000-8000-0000000000c3", foreign = "00000000-0000-4000-8000-0000000000c4";
  const std::string group = "00000000-0000-4000-8000-0000000000d1", their_group = "00000000-0000-4000-8000-0000000000d2";
  AddTenant(s, other);
  AddOperator(s, member, "member@example.com");
  AddOperator(s, outsider, "outsider@example.com", other);
  AddNode(s, cluster, "cluster", tenant);
  AddNode(s, spare, "cluster", tenant);
  AddNode(s, indicator, "ipv4", tenant);
  AddNode(s, foreign, "cluster", other);
  // Has to follow AddOperator, because adding a group also writes to the member's row.
  AddGroup(s, group, tenant, member);
  AddGroup(s, their_group, other, outsider);
  // The tenant's mode plays no part in what the routes show.
  Exec(s, "UPDATE tenants SET default_cluster_mode = 'members-only' WHERE id = '" + tenant + "'");
  const auto admin = SignIn(s);
  const auto plain = SignIn(s, "member@example.com");
  const std::string base = "/api/v1/cluster/";
  const std::string own = base + cluster + "/ownership/";

  // A member reads; every write is refused before the id or the body is looked at.
  probe::Reply unowned = s.Do("GET", own, plain);
  ASSERT_EQ(unowned.status, 200) << unowned.body;
  // A cluster without a record is no error on reading: the answer is 200 with empty owners and the
  // mode "open", even though the tenant's default was just set to members-only.
  EXPECT_EQ(json::parse(unowned.body), (json{{"cluster_id", cluster},
                                             {"owner_group", nullptr},
                                             {"owner_users", json::array()},
                                             {"enforced", false},
                                             {"mode", "open"}}));
  Expect(s, plain,
      {
          {"PUT", own, json{{"owner_user_ids", {member}}}.dump(), 403, "cluster admin role required"},
          {"PATCH", own, R"({"enforced":true})", 403, "cluster admin role required"},
          {"DELETE", own, "", 403, "cluster admin role required"},
          {"PUT", base + "not-a-uuid/ownership/", "{bad", 403, "cluster admin role required"},
      });
  // One for each refused row above. The member's successful read adds none.
  EXPECT_EQ(RbacDenials(s, 4), 4);

  // Left open after the first quote, so each row below adds its ids and closes the JSON itself.
  const std::string user_ids = R"({"owner_user_ids":[")";
  // The rows follow the order of the checks: cluster id, node, body, then the owners named in it.
  // A foreign node with a broken body is a 404, not a 400. An empty group_id together with an
  // empty list counts as naming no owner.
  Expect(s, admin,
      {
          {"GET", base + "not-a-uuid/ownership/", "", 400, "invalid cluster id"},
          {"GET", base + foreign + "/ownership/", "", 404, "cluster not found"},
          {"GET", base + indicator + "/ownership/", "", 404, "cluster not found"},
          {"GET", base + kUnknown + "/ownership/", "", 404, "cluster not found"},
          {"PUT", base + foreign + "/ownership/", "{bad", 404, "cluster not found"},
          {"PATCH", base + "not-a-uuid/ownership/", "{}", 400, "invalid cluster id"},
          {"PUT", own, "{bad", 400, "invalid request body"},
          {"PUT", own, R"({"owner":"x"})", 400, UnknownField("owner")},
          {"PUT", own, R"({"group_id":"g1"})", 400, "invalid group_id"},
          {"PUT", own, R"({"group_id":")" + their_group + R"("})", 404, "group not found"},
          {"PUT", own, user_ids + member + R"(","nope"]})", 400, "invalid owner_user_id: nope"},
          {"PUT", own, user_ids + outsider + R"("]})", 404, "owner user not found: " + outsider},
          {"PUT", own, R"({"group_id":"","owner_user_ids":[]})", 400, "must set group_id or owner_user_ids"},
          {"PUT", own, "{}", 400, "must set group_id or owner_user_ids"},
          {"PATCH", own, R"({"enforced":true})", 404, "no ownership set for this cluster"},
          {"DELETE", own, "", 404, "no ownership set for this cluster"},
      });
  // No refused PUT left a record behind, not even those that listed a valid member before the bad
  // id.
  EXPECT_EQ(Count(s, "SELECT count(*) FROM cluster_ownerships"), 0);

  // Users only, one of them listed twice: stored once each; the replace view has no mode.
  const std::string admin_id = s.Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  probe::Reply set = s.Do("PUT", own, admin, json{{"owner_user_ids", {member, admin_id, member}}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  json view = json::parse(set.body);
  EXPECT_EQ(view["cluster_id"], cluster);
  // The key is present and null when only users own the cluster.
  EXPECT_TRUE(view["owner_group"].is_null());
  EXPECT_EQ(view["enforced"], false);
  EXPECT_FALSE(view.contains("mode"));
  // Three ids were sent and two of them are the same, so two owners remain.
  ASSERT_EQ(view["owner_users"].size(), 2u) << view.dump();
  // Owners are returned as user objects, so each is checked for a password key.
  for (const auto& u : view["owner_users"]) EXPECT_FALSE(u.contains("password")) << u.dump();

  // Enforcement and mode: the mode sets the flag and wins over it; reads show the mode.
  struct Toggle {
    // `stored_mode` is what the PATCH answers and `shown` is what a later read reports. They
    // differ when the stored mode is empty: with enforcement on, the read then shows
    // "members-only".
    std::string body, stored_mode;
    bool enforced;
    std::string shown;
  } toggles[] = {
      {R"({"mode":"review-required"})", "review-required", true, "review-required"},
      {R"({"mode":"","enforced":true})", "", true, "members-only"},
      {R"({"enforced":true,"mode":"open"})", "open", false, "open"},
      {R"({"enforced":true})", "open", true, "open"},
  };
  // The cases run in order on the same record. The last one sends only the flag and relies on the
  // mode "open" stored by the case before it, so the flag turns on and the mode stays.
  for (const auto& t : toggles) {
    probe::Reply r = s.Do("PATCH", own, admin, t.body);
    ASSERT_EQ(r.status, 200) << t.body << ": " << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"cluster_id", cluster}, {"enforced", t.enforced}, {"mode", t.stored_mode}}))
        << t.body;
    EXPECT_EQ(json::parse(s.Do("GET", own, plain).body)["mode"], t.shown) << t.body;
  }
  // A null counts as not given, and the mode names are case-sensitive: "Open" is refused.
  Expect(s, admin,
      {
          {"PATCH", own, "{}", 400, "body must set either 'enforced' or 'mode'"},
          {"PATCH", own, R"({"enforced":null,"mode":null})", 400, "body must set either 'enforced' or 'mode'"},
          {"PATCH", own, R"({"mode":"closed"})", 400, "mode must be one of 'open', 'members-only', 'review-required'"},
          {"PATCH", own, R"({"mode":"Open"})", 400, "mode must be one of 'open', 'members-only', 'review-required'"},
      });

  // A group only, without enforced: the old record goes, its mode with it.
  set = s.Do("PUT", own, admin, json{{"group_id", group}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  view = json::parse(set.body);
  // PUT replaces the owners as a whole, so the two users set earlier are gone.
  EXPECT_EQ(view["owner_users"], json::array());
  EXPECT_EQ(view["owner_group"]["id"], group);
  // The group arrives with its members loaded. The one member is the user that AddGroup put there.
  ASSERT_EQ(view["owner_group"]["edges"]["members"].size(), 1u) << view.dump();
  EXPECT_EQ(view["owner_group"]["edges"]["members"][0]["id"], member);
  json read = json::parse(s.Do("GET", own, plain).body);
  EXPECT_EQ(read["owner_group"]["id"], group);
  EXPECT_EQ(read["enforced"], false);
  // The last PATCH had left the flag on. Both the flag and the mode are back to their defaults
  // because the record is a new one.
  EXPECT_EQ(read["mode"], "open");
  EXPECT_EQ(Count(s, "SELECT count(*) FROM cluster_ownerships"), 1);
  // The rows that tied the two users to the old record went with it.
  EXPECT_EQ(Count(s, "SELECT count(*) FROM cluster_ownership_owner_users"), 0);

  // Another cluster's ownership is its own.
  EXPECT_EQ(json::parse(s.Do("GET", base + spare + "/ownership/", admin).body)["owner_group"], nullptr);
  // The first DELETE removes the record. The next finds none and is refused, so unlike some
  // deletes this one cannot be repeated with the same answer.
  ASSERT_EQ(s.Do("DELETE", own, admin).status, 204);
  EXPECT_EQ(ErrorText(s.Do("DELETE", own, admin)), "no ownership set for this cluster");
  // Removing an ownership leaves the groups themselves alone: both rows made by AddGroup are still
  // there.
  EXPECT_EQ(Count(s, "SELECT count(*) FROM user_groups"), 2);
  EXPECT_EQ(RbacDenials(s, 4), 4);  // the administrator's requests recorded none
}

// Replacements of one cluster's ownership at once: each runs alone, so the
// cluster ends with exactly one record, the owners of one of them.
TEST_P(ClusterE2E, ConcurrentReplacementsLeaveOneRecord) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string cluster = "00000000-0000-4000-8000-0000000000c1";
  AddNode(s, cluster, "cluster", AdminTenant(s));
  std::vector<std::string> users;
  for (int i = 0; i < 8; ++i) {
    // The loop index supplies the last digit of the id, so this pattern gives well-formed ids for
    // at most ten users.
    users.push_back("00000000-0000-4000-8000-0000000001b" + std::to_string(i));
    AddOperator(s, users.back(), "u" + std::to_string(i) + "@example.com");
  }
  const auto h = SignIn(s);
  const std::string own = "/api/v1/cluster/" + cluster + "/ownership/";
  // The first round starts without a record and the later ones replace an existing one, so both
  // situations are raced.
  for (int round = 0; round < 3; ++round) {
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> statuses(users.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < users.size(); ++i) {
      // `i` is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined in the same round.
      threads.emplace_back([&, i] {
        // Each request names two neighbouring users, wrapping at the end: thread 7 sends users 7
        // and 0. Every request thus has two different owners, whichever one wins.
        statuses[i] = s.Do("PUT", own, h, json{{"owner_user_ids", {users[i], users[(i + 1) % users.size()]}}}.dump())
                          .status;
      });
    }
    for (auto& t : threads) t.join();
    // Requests that lose the race must succeed too, not fail with a conflict or a database error.
    for (int st : statuses) EXPECT_EQ(st, 200);
    EXPECT_EQ(Count(s, "SELECT count(*) FROM cluster_ownerships"), 1) << "round " << round;
    // A mixture of two replacements would leave more than two rows here, even with a single
    // ownership record.
    EXPECT_EQ(Count(s, "SELECT count(*) FROM cluster_ownership_owner_users"), 2) << "round " << round;
    probe::Reply r = s.Do("GET", own, h);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["owner_users"].size(), 2u);
  }
}

// Runs every test once per database. No name function is given, so the instances are numbered: 0
// is sqlite and 1 is postgres.
INSTANTIATE_TEST_SUITE_P(Backends, ClusterE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
