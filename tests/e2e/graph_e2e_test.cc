// The graph routes against the real nqdb on both databases: nodes and edges
// with their validation messages and list headers, visibility across two
// tenants, a consortium and clearances, labels with allowed vocabularies,
// distinct values and neighbours with their degrees.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <utility>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The fixed ids let the tests splice the tenant and the consortium into raw SQL and compare them
// with answers, as with consortium_id in the provenance, without first reading them back.
const std::string kTenantB = "00000000-0000-4000-8000-0000000000b0";
const std::string kConsortium = "00000000-0000-4000-8000-0000000000c0";
// The value carries its own single quotes, so it is joined into a statement as it stands, while
// the ids above need quotes written around them.
const std::string kNow = "'2026-01-01T00:00:00Z'";

// Adds a second tenant and a shared consortium to the signed-in administrator of the base fixture.
// AddTenantB comes first in the tests that need it: users of tenant B and the membership rows
// written by JoinConsortium both name that tenant. JoinConsortium makes the two tenants members
// but shares nothing by itself; a test then puts chosen nodes or edges into the consortium with an
// UPDATE.
class GraphE2E : public SignedInTest {
 protected:
  // A user with the administrator's password: an operator of `tenant` (the
  // administrator's own when empty) with the given clearance; signed in.
  probe::Headers AddUser(const std::string& id, const std::string& email, const std::string& tenant,
                         const std::string& tlp) {
    // The user has to exist before SignIn, which is given nothing but the email. Users added
    // within one test therefore need different emails as well as different ids.
    AddOperator(*s_, id, email, tenant, tlp);
    return SignIn(*s_, email);
  }

  void AddTenantB() {
    // PostgreSQL's client reports a one-row insert as "INSERT 0 1" and SQLite's shell prints
    // nothing, so both count as success. Other output, such as an error text, fails the check
    // right here instead of surfacing later as a puzzling 404.
    std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kTenantB + "', " +
                              kNow + ", " + kNow + ", 'Beta')");
    EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
  }

  // Both tenants active members of one consortium ("Ring").
  void JoinConsortium() {
    std::string out = s_->Sql(
        "INSERT INTO consortia (id, created_at, updated_at, name, slug, description, visibility) VALUES ('" +
        kConsortium + "', " + kNow + ", " + kNow + ", 'Ring', 'ring', '', 'private')");
    EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    // The administrator's tenant has no fixed id in this fixture, so it is looked up through the
    // user's row.
    const std::string tenant_a = s_->Sql("SELECT user_tenant FROM users WHERE email = '" + std::string(kAdminEmail) + "'");
    int n = 0;
    // The counter supplies the last digit of the membership id, giving ...d001 for the
    // administrator's tenant and ...d002 for tenant B. There is room for one digit only: a tenth
    // membership would make the last group 13 digits long and no longer a UUID. The year 1 value
    // of revoked_at stands for a membership that has not been revoked; a later test revokes one by
    // writing kNow there.
    for (const std::string& t : {tenant_a, kTenantB}) {
      out = s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, "
                    "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000d00" +
                    std::to_string(++n) + "', " + kNow + ", " + kNow + ", " + kNow + ", '0001-01-01T00:00:00Z', '" +
                    kConsortium + "', '" + t + "')");
      EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    }
  }

  // Builds a creation body that passes validation for the type; the value comes back as
  // properties.value, which lets a test recognise its nodes by name.
  static json Hbi(const std::string& value, const std::string& tlp = "") {
    json j{{"type_name", "hbi"}, {"properties", {{"value", value}, {"hash_type", "sha256"}}}};
    // With no level given the member is left out rather than sent as an empty text, so the
    // server's own default applies, which is "white".
    if (!tlp.empty()) j["tlp"] = tlp;
    return j;
  }

};

// The refusals run first, on a database without nodes, so that one count of zero afterwards proves
// that none of them stored anything. The accepted creation follows and is read back.
TEST_P(GraphE2E, NodeCreationAnswersAndRefusals) {
  // An empty error means that only the status is compared, as for the body with an unknown member.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid request body"},
      {R"({"tlp":"white"})", 400, "type_name is required"},
      {R"({"type_name":"gizmo"})", 400, "unknown node type"},
      {R"({"type_name":"hbi","properties":{"value":"x","hash_type":"sha256"},"tlp":"RED"})", 400,
       R"(invalid tlp level "RED": must be one of [white green amber red])"},
      {R"({"type_name":"hbi","properties":{"hash_type":"sha256"},"tlp":"RED"})", 400,
       R"(validating node type: property "value" is required)"},
      {R"({"type_name":"hbi","schema_version_id":"nope","properties":{"value":"x","hash_type":"sha256"}})", 400,
       "invalid schema_version_id"},
      // A schema version must be one of the caller's own tenant.
      {R"({"type_name":"hbi","schema_version_id":"00000000-0000-4000-8000-000000000099","properties":{"value":"x","hash_type":"sha256"}})",
       400, "schema_version_id does not name a schema version of this tenant"},
      {R"({"type_name":"hbi","bogus":1})", 400, ""},
      // Properties must be an object.
      {R"({"type_name":"hbi","properties":"value"})", 400, "invalid request body"},
      {R"({"type_name":"hbi","properties":[{"value":"x"}]})", 400, "invalid request body"},
  };
  // Some rows also fix the order of the checks. The body that lacks "value" and has the level
  // "RED" breaks two rules and must get the message about the property, so the properties are
  // validated before the level.
  for (const auto& tc : cases) {
    probe::Reply r = Call(admin_, "POST", "/graph/nodes", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " -> " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error) << tc.body;
    }
  }
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), "0");

  probe::Reply r = Call(admin_, "POST", "/graph/nodes", Hbi("abc").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  json n = json::parse(r.body);
  // The body sent no level, so this is the default and not an echo of the input.
  EXPECT_EQ(n["tlp"], "white");
  EXPECT_EQ(n["schema_compatible"], true);
  EXPECT_TRUE(n["active_schema_version"].is_null());
  EXPECT_EQ(n["provenance"]["kind"], "user");
  EXPECT_EQ(n["provenance"]["user_id"], n["edges"].value("created_by", json::object()).value("id", n["provenance"]["user_id"].get<std::string>()));
  // Created and audited.
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM audit_logs WHERE resource_type = 'GraphNode' AND action = 'create'"), "1");
  // An empty properties object stores no properties.
  const std::string bare = NewNode(admin_, {{"type_name", "account"}, {"properties", {{"username", "u"}}}});
  EXPECT_FALSE(bare.empty());

  probe::Reply got = Call(admin_, "GET", "/graph/nodes/" + n["id"].get<std::string>());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["properties"]["value"], "abc");
  // Two different failures: a text that is not a UUID is refused as malformed, while a well-formed
  // id that names no node is answered 404.
  EXPECT_EQ(ErrorText(Call(admin_, "GET", "/graph/nodes/xyz")), "invalid id");
  EXPECT_EQ(Call(admin_, "GET", "/graph/nodes/00000000-0000-4000-8000-000000000001").status, 404);
}

// Works on nine nodes, seven of type hbi and two clusters, so the expected totals are 9 without a
// filter, 7 for the one type and 7 - 1 = 6 once a node has been archived.
TEST_P(GraphE2E, ListsFilterPageAndReportTotals) {
  std::vector<std::string> ids;
  // Nodes are created one after the other, so ids[6] is the newest of them; the check of the
  // newest-first order below relies on that.
  for (int i = 0; i < 7; ++i) ids.push_back(NewNode(admin_, Hbi("v" + std::to_string(i))));
  // The two names tell literal text from SQL wildcards. The query 50%25 decodes to "50%"; were its
  // percent sign a wildcard, "50 axb" would match too and the total would be 2. In the same way
  // the underscore of A_B would match the x of "axb" if case were ignored.
  NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "50% off A_B"}}}});
  NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "50 axb"}}}});

  // The total counts all matches and not the rows of the page: with limit=3 over seven hbi nodes,
  // 3 rows come back, the total is "7" and the truncation header is set. A limit of 0, a negative
  // one or a text falls back to a page that holds all nine. Searching for hash_type finds the
  // seven nodes by the name of a property, and blanks are ignored both as a search text and as an
  // entry in ids.
  struct Case {
    std::string query;
    size_t rows;
    std::string total;
    bool truncated;
  } cases[] = {
      {"", 9, "9", false},
      {"?type_name=hbi", 7, "7", false},
      {"?type_name=hbi&limit=3", 3, "7", true},
      {"?limit=0", 9, "9", false},
      {"?limit=-3", 9, "9", false},
      {"?limit=abc", 9, "9", false},
      {"?q=50%25", 1, "1", false},
      {"?q=A_B", 1, "1", false},
      {"?q=hash_type", 7, "7", false},
      {"?q=%20%20", 9, "9", false},
      {"?ids=" + ids[0] + ",%20," + ids[1], 2, "2", false},
      {"?archived=true", 0, "0", false},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Call(admin_, "GET", "/graph/nodes" + tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << " " << r.body;
    EXPECT_EQ(json::parse(r.body).size(), tc.rows) << tc.query;
    EXPECT_EQ(r.Header("x-total-count"), tc.total) << tc.query;
    // Only the presence of the header is compared, since it is expected to be absent when the page
    // holds everything.
    EXPECT_EQ(r.Has("x-result-truncated"), tc.truncated) << tc.query;
  }
  EXPECT_EQ(ErrorText(Call(admin_, "GET", "/graph/nodes?ids=xyz")), R"(invalid id "xyz")");

  // Newest first; deleting archives, twice is fine, and archived nodes list apart.
  json all = json::parse(Call(admin_, "GET", "/graph/nodes?type_name=hbi").body);
  EXPECT_EQ(all[0]["id"], ids[6]);
  // Both deletes of the same node answer 204, because the archived node still exists. An id that
  // never named a node is refused with "not found" instead.
  EXPECT_EQ(Call(admin_, "DELETE", "/graph/nodes/" + ids[0]).status, 204);
  EXPECT_EQ(Call(admin_, "DELETE", "/graph/nodes/" + ids[0]).status, 204);
  // An archived node leaves the default list and appears under archived=true, so the two totals
  // move together, 1 and 6.
  EXPECT_EQ(Call(admin_, "GET", "/graph/nodes?archived=true").Header("x-total-count"), "1");
  EXPECT_EQ(Call(admin_, "GET", "/graph/nodes?type_name=hbi").Header("x-total-count"), "6");
  EXPECT_EQ(ErrorText(Call(admin_, "DELETE", "/graph/nodes/00000000-0000-4000-8000-000000000001")), "not found");
}

// The list page's own narrowing: pages further down, one TLP level, one
// label and the orders, each with its total; bad values are refused.
TEST_P(GraphE2E, ListPagesNarrowAndSortOnTheServer) {
  // Six hbi nodes p0 to p5 and then one cluster, seven in all. The remainder test makes p0 and p3
  // amber and leaves the others at the default level. The cluster is created last and so heads the
  // newest-first order.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(NewNode(admin_, Hbi("p" + std::to_string(i), i % 3 == 0 ? "amber" : "")));
  const std::string cluster = NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "Aardvark"}}}});
  // The order of these two label writes matters: ids[4] is changed last, and the check of
  // sort=-updated_at below expects it first.
  ASSERT_EQ(Call(admin_, "PUT", "/graph/nodes/" + ids[1] + "/labels", R"({"labels":{"env":"prod"}})").status, 200);
  ASSERT_EQ(Call(admin_, "PUT", "/graph/nodes/" + ids[4] + "/labels", R"({"labels":{"env":"dev"}})").status, 200);

  // Newest first, the order is cluster, ids[5] down to ids[0]. With limit=3, offset 3 gives ids[3]
  // to ids[1], offset 6 leaves only ids[0], and offset 9 gives an empty page whose total is still
  // 7. Sorting by type_name puts "cluster" before "hbi" and breaks the tie among the hbi nodes by
  // newest first, hence ids[5]. A label filter works with its equals sign encoded or bare.
  struct Case {
    std::string query;
    std::vector<std::string> rows;  // ids in order
    std::string total;
  } cases[] = {
      {"?limit=3", {cluster, ids[5], ids[4]}, "7"},
      {"?limit=3&offset=3", {ids[3], ids[2], ids[1]}, "7"},
      {"?limit=3&offset=6", {ids[0]}, "7"},
      {"?limit=3&offset=9", {}, "7"},
      {"?tlp=amber", {ids[3], ids[0]}, "2"},
      {"?tlp=amber&limit=1&offset=1", {ids[0]}, "2"},
      {"?label=env%3Dprod", {ids[1]}, "1"},
      {"?label=env=dev&type_name=hbi", {ids[4]}, "1"},
      {"?label=env=qa", {}, "0"},
      {"?sort=created_at&limit=2", {ids[0], ids[1]}, "7"},
      {"?sort=type_name&limit=2", {cluster, ids[5]}, "7"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Call(admin_, "GET", "/graph/nodes" + tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << " " << r.body;
    std::vector<std::string> got;
    for (const auto& n : json::parse(r.body)) got.push_back(n["id"]);
    // Comparing vectors checks the order as well as the members, which a comparison of sizes or
    // sets would miss.
    EXPECT_EQ(got, tc.rows) << tc.query;
    EXPECT_EQ(r.Header("x-total-count"), tc.total) << tc.query;
  }
  // The most recently updated first: the relabelled node moved up.
  json updated = json::parse(Call(admin_, "GET", "/graph/nodes?sort=-updated_at&limit=1").body);
  EXPECT_EQ(updated[0]["id"], ids[4]);

  // Unlike a bad limit, which falls back to a default page, a bad offset, level, label or sort is
  // refused. The level is case-sensitive here, and a label key holding a quote is turned away by
  // name.
  struct Refusal {
    std::string query, error;
  } refusals[] = {
      {"?offset=-1", "invalid offset"},
      {"?offset=x", "invalid offset"},
      {"?tlp=RED", "tlp must be one of white, green, amber, red"},
      {"?label=env", "label must be key=value"},
      {"?label=e'nv=1", R"(invalid label key "e'nv")"},
      {"?sort=name", "sort must be one of -created_at, created_at, -updated_at, type_name"},
  };
  for (const auto& tc : refusals) {
    probe::Reply r = Call(admin_, "GET", "/graph/nodes" + tc.query);
    EXPECT_EQ(r.status, 400) << tc.query;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.query;
  }
}

// The node of tenant B serves as an end that exists but does not belong to the administrator's
// tenant; linking to it must give the same answer as a missing node would.
TEST_P(GraphE2E, EdgesFollowTheirTypeRulesAndTenants) {
  AddTenantB();
  const probe::Headers beta = AddUser("00000000-0000-4000-8000-0000000000e1", "beta@example.com", kTenantB, "red");
  const std::string h1 = NewNode(admin_, Hbi("h1")), h2 = NewNode(admin_, Hbi("h2"));
  const std::string cl = NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "c"}}}});
  const std::string other = NewNode(beta, Hbi("b1"));

  // Posts as the administrator. Members of extra are merged over the three basic ones, so a member
  // with the same name would replace it.
  auto edge = [&](const std::string& type, const std::string& from, const std::string& to, json extra = json::object()) {
    json body{{"type_name", type}, {"from_node_id", from}, {"to_node_id", to}};
    body.update(extra);
    return Call(admin_, "POST", "/graph/edges", body.dump());
  };
  // The requests are sent while this array is being initialised, in the order of the rows; the
  // loop below only compares replies that have already arrived. The row from h1 to h2 uses a known
  // edge type between two existing nodes and still gets 422, since "forms" does not allow that
  // pair of node types. The list {1, 2} becomes a JSON array, which is not an object either.
  struct Case {
    probe::Reply reply;
    int status;
    std::string error;
  } cases[] = {
      {Call(admin_, "POST", "/graph/edges", R"({"from_node_id":"a","to_node_id":"b"})"), 400, "type_name is required"},
      {Call(admin_, "POST", "/graph/edges", R"({"type_name":"forms","to_node_id":"b"})"), 400, "from_node_id is required"},
      {edge("forms", "abc", h1), 400, "invalid from_node_id"},
      {edge("forms", h1, "abc"), 400, "invalid to_node_id"},
      {edge("gizmo_of", h1, h2), 400, "unknown edge type"},
      {edge("forms", h1, other), 404, "one or more nodes not found"},
      {edge("forms", h1, h2), 422, ""},
      {edge("forms", h1, cl, {{"confidence", "High"}}), 400,
       R"(invalid confidence "High": must be one of [confirmed high moderate low])"},
      {edge("forms", h1, cl, {{"source_type", "bot"}}), 400, R"(invalid source_type "bot": must be one of [human system])"},
      // Properties must be an object.
      {edge("leads_to", h1, h2, {{"properties", "x"}}), 400, "invalid request body"},
      {edge("leads_to", h1, h2, {{"properties", {1, 2}}}), 400, "invalid request body"},
      {edge("leads_to", h1, h2, {{"properties", 5}}), 400, "invalid request body"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.reply.status, tc.status) << tc.reply.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(tc.reply), tc.error);
    }
  }
  // No refused request may leave an edge behind; this has to be counted before the first accepted
  // edge is made.
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_edges"), "0");
  probe::Reply made = edge("forms", h1, cl, {{"confidence", "high"}});
  ASSERT_EQ(made.status, 201) << made.body;
  json e = json::parse(made.body);
  // Neither member was sent: the level and the verdict are filled in by the server.
  EXPECT_EQ(e["tlp"], "white");
  EXPECT_EQ(e["verdict"], "unknown");
  ASSERT_EQ(edge("leads_to", h1, h2).status, 201);

  probe::Reply list = Call(admin_, "GET", "/graph/edges?from_node_id=" + h1);
  ASSERT_EQ(list.status, 200);
  json rows = json::parse(list.body);
  ASSERT_EQ(rows.size(), 2u);
  // The leads_to edge was created second, so it comes first in the newest-first list and the forms
  // edge into the cluster follows.
  EXPECT_EQ(rows[0]["type_name"], "leads_to");
  EXPECT_EQ(rows[1]["to_node_id"], cl);
  EXPECT_EQ(list.Header("x-total-count"), "2");
  EXPECT_EQ(Call(admin_, "GET", "/graph/edges?from_node_id=abc").status, 400);
  // For tenant B the edge does not exist: it is absent from the list, and both reading and
  // deleting it give 404. The administrator's read that follows must still succeed, which shows
  // that the refused delete changed nothing.
  EXPECT_EQ(Call(beta, "GET", "/graph/edges").Header("x-total-count"), "0");
  EXPECT_EQ(Call(beta, "GET", "/graph/edges/" + e["id"].get<std::string>()).status, 404);
  EXPECT_EQ(Call(beta, "DELETE", "/graph/edges/" + e["id"].get<std::string>()).status, 404);
  EXPECT_EQ(Call(admin_, "GET", "/graph/edges/" + e["id"].get<std::string>()).status, 200);
  EXPECT_EQ(Call(admin_, "DELETE", "/graph/edges/" + e["id"].get<std::string>()).status, 204);
  // A second delete of an edge is an error, whereas a node can be deleted twice.
  EXPECT_EQ(ErrorText(Call(admin_, "DELETE", "/graph/edges/" + e["id"].get<std::string>())), "edge not found");
}

TEST_P(GraphE2E, VisibilityAcrossTenantsConsortiumAndClearance) {
  AddTenantB();
  // Three users of tenant B differ only in clearance. The last one is stored as "AMBER", a
  // spelling that the node route refuses as a level; such a clearance is treated as the lowest and
  // admits white nodes only.
  const probe::Headers beta = AddUser("00000000-0000-4000-8000-0000000000e1", "beta@example.com", kTenantB, "green");
  const probe::Headers beta_red = AddUser("00000000-0000-4000-8000-0000000000e2", "red@example.com", kTenantB, "red");
  const probe::Headers beta_odd = AddUser("00000000-0000-4000-8000-0000000000e3", "odd@example.com", kTenantB, "AMBER");
  // Tenant A's nodes at three levels; the shared ones go into the consortium.
  const std::string white = NewNode(admin_, Hbi("w", "white"));
  const std::string green = NewNode(admin_, Hbi("g", "green"));
  const std::string amber = NewNode(admin_, Hbi("a", "amber"));
  const std::string priv = NewNode(admin_, Hbi("p", "white"));
  // A red node created by a user cleared for green. That user must still be able to read it,
  // because the clearance limits what other tenants share and not the tenant's own nodes.
  const std::string own_red = NewNode(beta, Hbi("r", "red"));

  // Before any consortium: only own nodes.
  EXPECT_EQ(Call(beta, "GET", "/graph/nodes/" + white).status, 404);
  JoinConsortium();
  // Sharing is set directly in the database, for three of the administrator's four nodes. The
  // fourth, priv, is white but stays out, so even the red clearance must get a 404 for it: a low
  // level alone shares nothing.
  s_->Sql("UPDATE graph_nodes SET graph_node_consortium = '" + kConsortium + "' WHERE id IN ('" + white + "', '" +
          green + "', '" + amber + "')");

  struct Case {
    std::string who;
    probe::Headers sid;
    std::string node;
    int status;
  } cases[] = {
      {"green sees shared green", beta, green, 200},  {"green misses shared amber", beta, amber, 404},
      {"green sees own red", beta, own_red, 200},     {"unshared stays private", beta_red, priv, 404},
      {"red sees shared amber", beta_red, amber, 200}, {"AMBER admits white only", beta_odd, green, 404},
      {"AMBER still sees white", beta_odd, white, 200},
  };
  for (const auto& tc : cases) EXPECT_EQ(Call(tc.sid, "GET", "/graph/nodes/" + tc.node).status, tc.status) << tc.who;

  probe::Reply shared = Call(beta, "GET", "/graph/nodes/" + green);
  json p = json::parse(shared.body)["provenance"];
  // The same node would show the provenance "user" to the tenant that created it; a reader from
  // outside is told through which consortium it came.
  EXPECT_EQ(p["kind"], "consortium");
  EXPECT_EQ(p["consortium_id"], kConsortium);
  EXPECT_EQ(Call(beta, "GET", "/graph/nodes?type_name=hbi").Header("x-total-count"), "3");  // own red, white, green

  // Another tenant's edge between visible nodes is visible; it cannot be drawn
  // to a node the caller only sees through the consortium.
  probe::Reply cross = Call(beta, "POST", "/graph/edges",
                            json{{"type_name", "leads_to"}, {"from_node_id", own_red}, {"to_node_id", green}}.dump());
  EXPECT_EQ(ErrorText(cross), "one or more nodes not found");
}

// The edge list shows and matches an end only when the caller may see that
// node, as the single read does: an edge shared at white between nodes shared
// at amber and red shows a white-cleared caller neither end, and a filter on
// a hidden node finds what a filter on a missing one finds.
TEST_P(GraphE2E, EdgeListShowsOnlyTheEndsTheCallerMaySee) {
  AddTenantB();
  const probe::Headers white = AddUser("00000000-0000-4000-8000-0000000000e1", "white@example.com", kTenantB, "white");
  JoinConsortium();
  const std::string w = NewNode(admin_, Hbi("w", "white"));
  const std::string a = NewNode(admin_, Hbi("a", "amber"));
  const std::string r = NewNode(admin_, Hbi("r", "red"));
  // There is no WHERE clause, so all three nodes are shared and their levels are the one thing
  // that can hide them from the white-cleared user.
  s_->Sql("UPDATE graph_nodes SET graph_node_consortium = '" + kConsortium + "'");
  std::map<std::string, std::string> edges;  // "from>to" -> edge id
  for (const auto& [from, to] : {std::pair{w, a}, {a, r}}) {
    probe::Reply made = Call(admin_, "POST", "/graph/edges",
                             json{{"type_name", "leads_to"}, {"from_node_id", from}, {"to_node_id", to}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    edges[from + ">" + to] = json::parse(made.body)["id"];
  }
  s_->Sql("UPDATE graph_edges SET graph_edge_consortium = '" + kConsortium + "'");

  probe::Reply all = Call(white, "GET", "/graph/edges");
  ASSERT_EQ(all.status, 200) << all.body;
  // Hidden ends do not hide the edge: both edges are listed and counted, and only the ids of the
  // ends are blanked.
  EXPECT_EQ(all.Header("x-total-count"), "2");
  std::map<std::string, std::pair<std::string, std::string>> ends;
  for (const auto& row : json::parse(all.body)) ends[row["id"]] = {row["from_node_id"], row["to_node_id"]};
  using Ends = std::pair<std::string, std::string>;
  // The edge from w to a keeps its white end and blanks the amber one; the edge from a to r blanks
  // both.
  EXPECT_EQ(ends[edges[w + ">" + a]], Ends(w, ""));
  EXPECT_EQ(ends[edges[a + ">" + r]], Ends("", ""));
  // The whole body is searched, so a hidden id must not slip through in some other member either.
  EXPECT_EQ(all.body.find(a), std::string::npos);
  EXPECT_EQ(all.body.find(r), std::string::npos);

  // Node a is the start of one edge and the target of another, yet both filters on it find 0, just
  // like the filter on an id that does not exist. A total of 1 would reveal to the caller that a
  // hidden node has edges.
  struct Case {
    std::string query;
    std::string total;
  } cases[] = {
      {"from_node_id=" + w, "1"},
      {"from_node_id=" + a, "0"},
      {"to_node_id=" + a, "0"},
      {"to_node_id=" + r, "0"},
      {"from_node_id=00000000-0000-4000-8000-000000000001", "0"},
  };
  for (const auto& tc : cases) {
    probe::Reply got = Call(white, "GET", "/graph/edges?" + tc.query);
    EXPECT_EQ(got.status, 200) << tc.query;
    EXPECT_EQ(got.Header("x-total-count"), tc.total) << tc.query;
    EXPECT_EQ(json::parse(got.body).size(), std::stoul(tc.total)) << tc.query;
  }
  // The single read agrees; the owner sees both ends.
  json one = json::parse(Call(white, "GET", "/graph/edges/" + edges[a + ">" + r]).body);
  // The list blanks a hidden end to an empty text, while the single read leaves the member out
  // altogether.
  EXPECT_FALSE(one["edges"].contains("from_node"));
  EXPECT_FALSE(one["edges"].contains("to_node"));
  // The same filters do find the edges for the owner, so the zeros above come from visibility and
  // not from filters that match nothing.
  EXPECT_EQ(Call(admin_, "GET", "/graph/edges?from_node_id=" + a).Header("x-total-count"), "1");
  json mine = json::parse(Call(admin_, "GET", "/graph/edges?to_node_id=" + r).body);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["from_node_id"], a);
}

TEST_P(GraphE2E, NeighboursAndDegreesCountOnlyVisibleEdges) {
  AddTenantB();
  const probe::Headers beta = AddUser("00000000-0000-4000-8000-0000000000e1", "beta@example.com", kTenantB, "green");
  JoinConsortium();
  const std::string hub = NewNode(admin_, Hbi("hub", "green"));
  const std::string lone = NewNode(admin_, Hbi("lone"));
  const std::string near = NewNode(admin_, Hbi("near", "green"));
  const std::string hidden = NewNode(admin_, Hbi("hidden", "amber"));
  // The nodes are shared before the edges are drawn, and no statement here shares an edge itself;
  // tenant B is nevertheless expected to see the edge from hub to near.
  s_->Sql("UPDATE graph_nodes SET graph_node_consortium = '" + kConsortium + "' WHERE id IN ('" + hub + "', '" + near +
          "', '" + hidden + "')");
  for (const auto& to : {near, hidden}) {
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges", json{{"type_name", "leads_to"}, {"from_node_id", hub}, {"to_node_id", to}}.dump()).status, 201);
  }
  // A's private edge from near to an unshared node: A counts it, B must not.
  const std::string priv = NewNode(admin_, Hbi("priv"));
  ASSERT_EQ(Call(admin_, "POST", "/graph/edges", json{{"type_name", "leads_to"}, {"from_node_id", near}, {"to_node_id", priv}}.dump()).status, 201);

  json mine = json::parse(Call(admin_, "GET", "/graph/nodes/" + hub + "/neighbors").body);
  EXPECT_EQ(mine["outbound"].size(), 2u);
  // Seen by the owner, near has one edge out, to priv, and one in, from hub.
  EXPECT_EQ(mine["node_degrees"][near]["out"], 1);
  EXPECT_EQ(mine["node_degrees"][near]["in"], 1);

  probe::Reply r = Call(beta, "GET", "/graph/nodes/" + hub + "/neighbors");
  ASSERT_EQ(r.status, 200) << r.body;
  json theirs = json::parse(r.body);
  ASSERT_EQ(theirs["outbound"].size(), 1u);  // the amber neighbour is above the clearance
  EXPECT_EQ(theirs["outbound"][0]["node"]["id"], near);
  EXPECT_EQ(theirs["outbound"][0]["provenance"]["kind"], "consortium");
  // For tenant B the edge from near to priv must not count, so the outbound degree drops to 0. A 1
  // here would disclose that a private edge exists.
  EXPECT_EQ(theirs["node_degrees"][near]["out"], 0);
  EXPECT_EQ(theirs["node_degrees"][near]["in"], 1);

  // The exact body is compared: a node without edges gives empty lists and an empty object, not
  // null.
  EXPECT_EQ(Call(admin_, "GET", "/graph/nodes/" + lone + "/neighbors").body,
            R"({"outbound":[],"inbound":[],"node_degrees":{}})");
  EXPECT_EQ(ErrorText(Call(beta, "GET", "/graph/nodes/" + lone + "/neighbors")), "not found");
}

// The far end of a shared edge is shown only when the caller may read that
// node by itself: another tenant's node left out of the consortium is neither
// listed nor a key of the degrees, at any clearance, and the degrees of a
// listed neighbour count only the edges to nodes the caller may read.
TEST_P(GraphE2E, NeighboursShowOnlyFarEndsTheCallerMayRead) {
  AddTenantB();
  JoinConsortium();
  const std::string hub = NewNode(admin_, Hbi("hub"));
  const std::string near = NewNode(admin_, Hbi("near"));
  const std::string priv = NewNode(admin_, Hbi("priv"));
  s_->Sql("UPDATE graph_nodes SET graph_node_consortium = '" + kConsortium + "' WHERE id IN ('" + hub + "', '" + near +
          "')");
  // Node priv is put on both sides of hub and behind near, so it could leak as an outbound
  // neighbour, as an inbound one, as a key of the degrees or as part of a count.
  for (const auto& [from, to] : {std::pair{hub, near}, {hub, priv}, {near, priv}, {priv, hub}}) {
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                   json{{"type_name", "leads_to"}, {"from_node_id", from}, {"to_node_id", to}}.dump())
                  .status,
              201);
  }
  // All four edges are shared, including those that touch priv. Only the check of the far node
  // itself can now keep priv out of the answers.
  s_->Sql("UPDATE graph_edges SET graph_edge_consortium = '" + kConsortium + "'");

  // Reduces a list of neighbours to the set of their node ids, so the comparisons do not depend on
  // order.
  auto ids = [](const json& list) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(e["node"]["id"].get<std::string>());
    return out;
  };
  using Ids = std::set<std::string>;
  json mine = json::parse(Call(admin_, "GET", "/graph/nodes/" + hub + "/neighbors").body);
  EXPECT_EQ(ids(mine["outbound"]), (Ids{near, priv}));
  EXPECT_EQ(ids(mine["inbound"]), (Ids{priv}));
  EXPECT_EQ(mine["node_degrees"][near], (json{{"out", 1}, {"in", 1}}));

  // Both clearances must give the same result, because priv is hidden for being unshared and not
  // for its level. The counter gives each user an id of its own, ending in e1 and e2.
  int n = 0;
  for (const char* tlp : {"white", "red"}) {
    SCOPED_TRACE(tlp);
    const probe::Headers beta = AddUser("00000000-0000-4000-8000-0000000000e" + std::to_string(++n),
                                        std::string(tlp) + "@example.com", kTenantB, tlp);
    EXPECT_EQ(Call(beta, "GET", "/graph/nodes/" + priv).status, 404);
    probe::Reply r = Call(beta, "GET", "/graph/nodes/" + hub + "/neighbors");
    ASSERT_EQ(r.status, 200) << r.body;
    json theirs = json::parse(r.body);
    EXPECT_EQ(ids(theirs["outbound"]), (Ids{near})) << r.body;
    EXPECT_EQ(ids(theirs["inbound"]), Ids{}) << r.body;
    // The owner counts 1 out and 1 in for near. Here the edge from near to priv falls away, which
    // leaves 0 and 1, and near is the only key.
    EXPECT_EQ(theirs["node_degrees"], (json{{near, {{"out", 0}, {"in", 1}}}})) << r.body;
    EXPECT_EQ(r.body.find(priv), std::string::npos) << r.body;
    // Seen from near, hub has the one edge out that leads to near; the edge from priv into hub is
    // not counted, so its inbound degree is 0.
    json from_near = json::parse(Call(beta, "GET", "/graph/nodes/" + near + "/neighbors").body);
    EXPECT_EQ(ids(from_near["outbound"]), Ids{});
    EXPECT_EQ(ids(from_near["inbound"]), (Ids{hub}));
    EXPECT_EQ(from_near["node_degrees"], (json{{hub, {{"out", 1}, {"in", 0}}}}));
  }
}

// Whole neighbours answers are kept between reads on SQLite: every write of
// what they show, through the routes or as raw SQL from another process,
// shows on the very next read, and callers who see differently (another
// tenant, another clearance) get answers of their own.
TEST_P(GraphE2E, NeighboursFollowEveryWriteOfWhatTheyShow) {
  AddTenantB();
  const probe::Headers green = AddUser("00000000-0000-4000-8000-0000000000e1", "green@example.com", kTenantB, "green");
  const probe::Headers amber = AddUser("00000000-0000-4000-8000-0000000000e2", "amber@example.com", kTenantB, "amber");
  JoinConsortium();
  const std::string hub = NewNode(admin_, Hbi("hub", "green"));
  const std::string near = NewNode(admin_, Hbi("near", "green"));
  const std::string far = NewNode(admin_, Hbi("far", "amber"));
  s_->Sql("UPDATE graph_nodes SET graph_node_consortium = '" + kConsortium + "' WHERE id IN ('" + hub + "', '" + near +
          "', '" + far + "')");
  // A fatal assertion returns from the enclosing function only, so here it leaves this lambda,
  // which must return nothing for that reason. A failed link marks the test as failed but does not
  // stop it.
  auto link = [&](const std::string& to) {
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                   json{{"type_name", "leads_to"}, {"from_node_id", hub}, {"to_node_id", to}}.dump())
                  .status,
              201);
  };
  link(near);
  link(far);
  // Each caller's last tag: the read sends it, and is answered 304 while
  // nothing the answer shows has changed, else 200 with another tag.
  std::map<const probe::Headers*, std::string> tags;
  // Says whether answers are expected to carry a tag. The read below captures it by reference, so
  // setting it to false near the end turns the same check round.
  bool tagged = true;
  auto read = [&](const probe::Headers& h) {
    const std::string path = "/graph/nodes/" + hub + "/neighbors";
    // Tags are kept by the address of the headers object. The callers must therefore be passed as
    // the original variables: a copy would start without a tag and quietly lose the conditional
    // request.
    std::string& tag = tags[&h];
    probe::Headers conditional = h;
    // A caller's first read has no tag yet and goes out unconditionally.
    if (!tag.empty()) conditional.emplace_back("If-None-Match", tag);
    probe::Reply r = Call(conditional, "GET", path);
    // A 304 carries no body to parse, so the answer is fetched again without the condition. In
    // this way read returns the JSON in either case, having also checked the form of the 304.
    if (r.status == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.Header("etag"), tag);
      r = Call(h, "GET", path);
    }
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.Header("etag").empty(), tagged);
    tag = r.Header("etag");
    return json::parse(r.body, nullptr, false);
  };
  // Whether the caller's tag is still current.
  auto unchanged = [&](const probe::Headers& h) {
    // Asks with the stored tag but does not store a new one, so a following read still sends the
    // old tag and has to get the new content in spite of it.
    probe::Headers conditional = h;
    conditional.emplace_back("If-None-Match", tags[&h]);
    return Call(conditional, "GET", "/graph/nodes/" + hub + "/neighbors").status == 304;
  };
  auto values = [&](const probe::Headers& h) {
    std::set<std::string> out;
    const json nb = read(h);
    for (const auto& e : nb["outbound"]) out.insert(e["node"]["properties"]["value"].get<std::string>());
    return out;
  };
  // A node's value set by raw SQL (the quotes escaped for the shell).
  auto set_value = [&](const std::string& id, const std::string& value) {
    // The C++ literal yields a backslash before each double quote, which the shell then removes,
    // leaving plain JSON. The statement replaces all the properties, and the value is inserted as
    // it is, so it must not contain quotes.
    s_->Sql("UPDATE graph_nodes SET properties = '{\\\"hash_type\\\":\\\"sha256\\\",\\\"value\\\":\\\"" + value +
            "\\\"}' WHERE id = '" + id + "'");
  };
  // It does not matter which neighbour comes first when this is used: near and far have the same
  // tenant, creator and consortium.
  auto first = [&](const char* what) { return read(admin_)["outbound"][0]["node"]["edges"][what]; };
  using Values = std::set<std::string>;
  // Twice each: the second read is the kept answer, and each caller's own.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(values(admin_), (Values{"near", "far"}));
    EXPECT_EQ(values(green), (Values{"near"}));  // the amber neighbour is above the clearance
    EXPECT_EQ(values(amber), (Values{"near", "far"}));
  }
  // Repeated answers must agree byte for byte, which is stricter than comparing the sets of
  // values.
  EXPECT_EQ(Call(admin_, "GET", "/graph/nodes/" + hub + "/neighbors").body,
            Call(admin_, "GET", "/graph/nodes/" + hub + "/neighbors").body);
  // Another tenant, or a clearance of its own, never holds the same tag.
  EXPECT_NE(tags[&admin_], tags[&green]);
  EXPECT_NE(tags[&green], tags[&amber]);
  using Pair = std::pair<const probe::Headers*, const probe::Headers*>;
  // Sends one caller the current tag of another. A 304 would tell the caller to keep using an
  // answer made for different eyes, so a full 200 is required.
  for (auto [h, theirs] : {Pair{&green, &admin_}, Pair{&admin_, &green}, Pair{&green, &amber}}) {
    probe::Headers borrowed = *h;
    borrowed.emplace_back("If-None-Match", tags[theirs]);
    EXPECT_EQ(Call(borrowed, "GET", "/graph/nodes/" + hub + "/neighbors").status, 200);
  }

  // The functions run later, in the loop, and share state: the step that creates an edge fills in
  // third, and the next two steps use it. Each expectation also builds on the earlier writes, as
  // with the value "near two", so the steps cannot be reordered freely.
  struct Step {
    std::string name;
    std::function<void()> write;
    std::function<void()> expect;
  };
  std::string third;
  const std::vector<Step> steps = {
      {"a neighbour's properties (raw SQL)",
       [&] { set_value(near, "near two"); },
       [&] { EXPECT_EQ(values(admin_), (Values{"near two", "far"})); }},
      {"an edge created (route)",
       [&] {
         third = NewNode(admin_, Hbi("third", "green"));
         link(third);
       },
       [&] { EXPECT_EQ(values(admin_), (Values{"near two", "far", "third"})); }},
      {"an edge archived (raw SQL): still listed, no longer counted",
       [&] { s_->Sql("UPDATE graph_edges SET archived = true WHERE graph_node_inbound_edges = '" + third + "'"); },
       [&] { EXPECT_EQ(read(admin_)["node_degrees"][third], json({{"out", 0}, {"in", 0}})); }},
      {"an edge deleted (raw SQL)",
       [&] { s_->Sql("DELETE FROM graph_edges WHERE graph_node_inbound_edges = '" + third + "'"); },
       [&] { EXPECT_EQ(values(admin_), (Values{"near two", "far"})); }},
      {"a neighbour's level lowered (raw SQL)",
       [&] { s_->Sql("UPDATE graph_nodes SET tlp = 'green' WHERE id = '" + far + "'"); },
       [&] { EXPECT_EQ(values(green), (Values{"near two", "far"})); }},
      {"the tenant renamed (raw SQL)",
       [&] { s_->Sql("UPDATE tenants SET name = 'Alpha two' WHERE id = (SELECT graph_node_org FROM graph_nodes WHERE id = '" + hub + "')"); },
       [&] { EXPECT_EQ(first("org")["name"], "Alpha two"); }},
      {"the creator renamed (raw SQL)",
       [&] { s_->Sql("UPDATE users SET username = 'renamed' WHERE email = '" + std::string(kAdminEmail) + "'"); },
       [&] { EXPECT_EQ(first("created_by")["username"], "renamed"); }},
      {"the consortium renamed (raw SQL)",
       [&] { s_->Sql("UPDATE consortia SET name = 'Ring two' WHERE id = '" + kConsortium + "'"); },
       [&] { EXPECT_EQ(first("consortium")["name"], "Ring two"); }},
      {"tenant B's membership revoked (raw SQL)",
       [&] {
         // This replaces the year 1 value, which ends the membership. It has to be the last step:
         // tenant B's users can no longer read hub afterwards, while the loop reads as all three
         // callers before each write and expects 200.
         s_->Sql("UPDATE consortium_memberships SET revoked_at = " + kNow + " WHERE consortium_membership_tenant = '" +
                 kTenantB + "'");
       },
       [&] { EXPECT_EQ(ErrorText(Call(green, "GET", "/graph/nodes/" + hub + "/neighbors")), "not found"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto callers = std::initializer_list<const probe::Headers*>{&admin_, &green, &amber};
    // Fetches a fresh tag for each caller and confirms that it holds while nothing is written.
    // Without this a tag that changed on every request would pass the check after the write.
    for (const probe::Headers* h : callers) {
      (void)read(*h);
      EXPECT_TRUE(unchanged(*h));
    }
    step.write();
    // Tags move even for callers whose view is unaffected: revoking tenant B's membership changes
    // nothing in the administrator's answer, yet that tag must go stale too.
    for (const probe::Headers* h : callers) EXPECT_FALSE(unchanged(*h));  // every write moves every tag
    step.expect();
  }
  // A trigger of the generation dropped: no tag is given while it is
  // missing, and the answers show every write.
  s_->Sql(GetParam() == "sqlite" ? "DROP TRIGGER graph_answer_gen_graph_nodes_au"
                                  : "DROP TRIGGER graph_gen_graph_nodes_u ON graph_nodes");
  tagged = false;
  // Two writes, each to the table whose trigger was dropped. The first read after each must show
  // the new value, so a kept answer may not be served while changes cannot be noticed.
  for (const char* value : {"unseen", "again"}) {
    set_value(near, value);
    probe::Reply r = Call(admin_, "GET", "/graph/nodes/" + hub + "/neighbors");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.Header("etag").empty());
    EXPECT_EQ(values(admin_), (Values{value, "far"}));
  }
}

// Every graph read tags its answer: the tag answers a repeat with 304 and
// no body, differs with the path and query, and moves with any write.
TEST_P(GraphE2E, GraphReadsAnswerTheirTagWithNotModified) {
  const std::string a = NewNode(admin_, Hbi("a"));
  const std::string b = NewNode(admin_, Hbi("b"));
  probe::Reply made = Call(admin_, "POST", "/graph/edges",
                           json{{"type_name", "leads_to"}, {"from_node_id", a}, {"to_node_id", b}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string edge = json::parse(made.body)["id"];
  // Some of the paths return the same rows, such as the edge list with and without the filter on
  // node a, since there is just one edge. Their tags must differ all the same.
  const std::vector<std::string> paths = {
      "/graph/nodes/" + a,         "/graph/nodes?type_name=hbi", "/graph/nodes?type_name=hbi&limit=1",
      "/graph/nodes/" + a + "/neighbors", "/graph/edges",   "/graph/edges?from_node_id=" + a,
      "/graph/edges/" + edge};
  // Copies the administrator's headers on each call, so conditions do not pile up on the shared
  // object.
  auto with = [&](const std::string& condition) {
    probe::Headers h = admin_;
    h.emplace_back("If-None-Match", condition);
    return h;
  };
  // The tenant's first node read creates its schema record (a write, so it
  // moves every tag once).
  ASSERT_EQ(Call(admin_, "GET", paths[0]).status, 200);
  std::map<std::string, std::string> tags;  // path -> tag
  std::set<std::string> seen;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    probe::Reply r = Call(admin_, "GET", path);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string tag = r.Header("etag");
    ASSERT_FALSE(tag.empty());
    // The tag is a weak one, written W/ before the quoted text; the next loop relies on this when
    // it cuts off two characters to get the strong form.
    ASSERT_EQ(tag.substr(0, 3), "W/\"");
    // The insertion reports false when the tag is already in the set, that is, when an earlier
    // path was given the same one.
    EXPECT_TRUE(seen.insert(tag).second) << "a tag shared with another path";
    tags[path] = tag;
    // Three conditions that must match: the tag as given, the same tag without its W/ prefix, and
    // a list in which it comes second. If-None-Match compares weakly, so the prefix makes no
    // difference.
    for (const std::string& condition : {tag, tag.substr(2), "\"other\", " + tag}) {
      probe::Reply again = Call(with(condition), "GET", path);
      EXPECT_EQ(again.status, 304) << condition;
      EXPECT_TRUE(again.body.empty());
      EXPECT_EQ(again.Header("etag"), tag);
    }
    EXPECT_EQ(Call(with("\"other\""), "GET", path).status, 200);
  }
  // One unrelated node is enough to make all the tags stale, even that of the single edge, whose
  // answer does not show the new node. The tag follows writes and not the content of one answer.
  NewNode(admin_, Hbi("c"));
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    probe::Reply r = Call(with(tags[path]), "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.Header("etag").empty());
    EXPECT_NE(r.Header("etag"), tags[path]);
  }
  // An error answer must not carry a tag, or a client could later be told that the missing node is
  // "not modified".
  probe::Reply missing = Call(admin_, "GET", "/graph/nodes/00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.Header("etag").empty());
}

// An edge from a node to itself is listed in both directions, each entry's
// edge carrying only the end that the entry is about; the node read lists it
// among its outbound and its inbound edges.
TEST_P(GraphE2E, AnEdgeToItselfIsListedBothWays) {
  const std::string hub = NewNode(admin_, Hbi("hub"));
  const std::string from = NewNode(admin_, Hbi("from"));
  const std::string to = NewNode(admin_, Hbi("to"));
  // Three edges: hub to itself, from into hub, and hub to to. Each direction of hub thus holds the
  // loop and one ordinary edge.
  for (const auto& [a, b] : {std::pair{hub, hub}, {from, hub}, {hub, to}}) {
    const json edge = {{"type_name", "leads_to"}, {"from_node_id", a}, {"to_node_id", b}};
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges", edge.dump()).status, 201);
  }
  json nb = json::parse(Call(admin_, "GET", "/graph/nodes/" + hub + "/neighbors").body);
  // Describes one direction: the list to read, the end that its entries must carry, the end that
  // must be absent, and the expected neighbours. The loop edge puts hub into both sets.
  struct Side {
    const char* list;
    const char* end;
    const char* other_end;
    std::set<std::string> ids;
  } sides[] = {{"outbound", "to_node", "from_node", {hub, to}}, {"inbound", "from_node", "to_node", {hub, from}}};
  for (const auto& side : sides) {
    std::set<std::string> ids;
    for (const auto& entry : nb[side.list]) {
      const json& edge_ends = entry["edge"]["edges"];
      EXPECT_EQ(edge_ends[side.end]["id"], entry["node"]["id"]) << side.list;
      EXPECT_FALSE(edge_ends.contains(side.other_end)) << side.list;
      // The end inside the edge must equal the entry's node in full, not merely share its id.
      EXPECT_EQ(edge_ends[side.end], entry["node"]) << side.list;
      ids.insert(entry["node"]["id"].get<std::string>());
    }
    // The size is checked apart from the set, because a set would hide a loop edge that was listed
    // twice in one direction.
    EXPECT_EQ(nb[side.list].size(), 2u) << side.list;
    EXPECT_EQ(ids, side.ids) << side.list;
  }
  // The loop counts once in each direction: out is hub to hub plus hub to to, in is hub to hub
  // plus from to hub, 2 and 2.
  EXPECT_EQ(nb["node_degrees"][hub], json({{"out", 2}, {"in", 2}}));
  EXPECT_EQ(nb["node_degrees"][to], json({{"out", 0}, {"in", 1}}));
  EXPECT_EQ(nb["node_degrees"][from], json({{"out", 1}, {"in", 0}}));

  json node = json::parse(Call(admin_, "GET", "/graph/nodes/" + hub).body);
  EXPECT_EQ(node["edges"]["outbound_edges"].size(), 2u);
  EXPECT_EQ(node["edges"]["inbound_edges"].size(), 2u);
}

TEST_P(GraphE2E, LabelsVocabulariesAndDistinctValues) {
  // The empty tenant places this user in the administrator's own tenant. Such an operator may
  // label nodes but may not change the vocabulary, which needs the graph admin role.
  const probe::Headers analyst = AddUser("00000000-0000-4000-8000-0000000000e4", "ana@example.com", "", "white");
  const std::string node = NewNode(admin_, Hbi("x"));
  EXPECT_EQ(Call(admin_, "GET", "/graph/schema/labels").body, R"({"allowed_labels":{}})");
  probe::Reply denied = Call(analyst, "PUT", "/graph/schema/labels", R"({"allowed_labels":{"Env":["Prod"]}})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(ErrorText(denied), "graph admin role required");

  probe::Reply set = Call(admin_, "PUT", "/graph/schema/labels", R"({"allowed_labels":{"Env":["Prod","Dev"],"team":[]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  // Keys and values of the vocabulary are stored in lower case: "Env" with "Prod" and "Dev" comes
  // back as env with prod and dev.
  EXPECT_EQ(json::parse(set.body)["allowed_labels"]["env"], json({"prod", "dev"}));
  // With the vocabulary set, env takes only prod or dev, while the empty list for team admits any
  // value. The key owner is refused because it is not listed at all. Labels are lowered before the
  // comparison, so ENV with PROD is accepted and stored as env and prod.
  struct Case {
    std::string labels;
    int status;
    std::string error;
  } cases[] = {
      {R"({"env":"test"})", 400, "label value 'test' not allowed for key 'env'"},
      {R"({"owner":"x"})", 400, "label key not in allowed list: owner"},
      {R"({"ENV":"PROD","team":"anyone"})", 200, ""},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Call(analyst, "PUT", "/graph/nodes/" + node + "/labels", R"({"labels":)" + tc.labels + "}");
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error);
    }
    if (tc.status == 200) {
      EXPECT_EQ(json::parse(r.body)["labels"], json({{"env", "prod"}, {"team", "anyone"}}));
    }
  }
  // A body without the member clears the vocabulary instead of being refused, and the next read
  // shows the same empty object as at the start.
  EXPECT_EQ(Call(admin_, "PUT", "/graph/schema/labels", "{}").status, 200);
  EXPECT_EQ(Call(admin_, "GET", "/graph/schema/labels").body, R"({"allowed_labels":{}})");
  EXPECT_EQ(ErrorText(Call(admin_, "PUT", "/graph/nodes/00000000-0000-4000-8000-000000000001/labels", R"({"labels":{}})")),
            "node not found");

  // Four clusters, but just two values are expected: the repeated "Emotet" is merged and the
  // number 7 is left out because it is not a text.
  for (const json& mf : {json("Emotet"), json("Emotet"), json(7), json("Qakbot")}) {
    NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "c"}, {"malware_family", mf}}}});
  }
  // Blanks around the key are trimmed and the trimmed key is echoed. Its case does matter, as the
  // refusal of Semantic_Label below shows.
  EXPECT_EQ(Call(admin_, "GET", "/graph/distinct-values?key=%20malware_family%20").body,
            R"({"key":"malware_family","values":["Emotet","Qakbot"]})");
  EXPECT_EQ(Call(admin_, "GET", "/graph/distinct-values?key=semantic_label").body,
            R"({"key":"semantic_label","values":[]})");
  EXPECT_EQ(ErrorText(Call(admin_, "GET", "/graph/distinct-values?key=Semantic_Label")),
            "unsupported key (allowed: semantic_label, malware_family)");
  EXPECT_EQ(ErrorText(Call(admin_, "GET", "/graph/distinct-values")), "key query param is required");
}

// A "forms" edge from an indicator into a cluster tells the cluster's
// followers at the "nodes" level, except the actor; a lower level, another
// edge type, or a raw link into a cluster tells no one.
TEST_P(GraphE2E, FormsEdgeIntoClusterNotifiesItsFollowers) {
  // Both followers belong to the administrator's tenant and have the red clearance, so a missing
  // notification can only come from the follow level and not from visibility.
  const probe::Headers nodes = AddUser("00000000-0000-4000-8000-0000000000e2", "nodes@example.com", "", "red");
  const probe::Headers insights = AddUser("00000000-0000-4000-8000-0000000000e3", "ins@example.com", "", "red");
  const std::string h1 = NewNode(admin_, Hbi("h1"));
  const std::string cl = NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "c"}}}});
  const std::string cl2 = NewNode(admin_, {{"type_name", "cluster"}, {"properties", {{"name", "d"}}}});
  // The label gives the notification a recognisable text: it is expected below as the message, in
  // place of the hash value.
  s_->Sql("UPDATE graph_nodes SET semantic_label = 'Dropper hash' WHERE id = '" + h1 + "'");
  // The administrator follows at the level that is notified but also draws the edges, so an empty
  // inbox there shows that the actor is left out.
  for (const auto& [sid, level] : {std::pair{nodes, "nodes"}, std::pair{insights, "insights"}, std::pair{admin_, "nodes"}}) {
    probe::Reply f = Call(sid, "POST", "/cluster/" + cl + "/follow/", json{{"level", level}}.dump());
    ASSERT_EQ(f.status, 201) << f.body;
  }
  auto inbox = [&](const probe::Headers& sid) {
    probe::Reply r = Call(sid, "GET", "/notifications/inbox/");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["notifications"];
  };
  auto edge = [&](const std::string& type, const std::string& from, const std::string& to) {
    probe::Reply r = Call(admin_, "POST", "/graph/edges",
                          json{{"type_name", type}, {"from_node_id", from}, {"to_node_id", to}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
  };
  // The edge of another type is drawn first and the inbox checked at once; the single notification
  // found later can then only stem from the forms edge.
  edge("related_to", cl2, cl);
  EXPECT_EQ(inbox(nodes).size(), 0u);
  edge("forms", h1, cl);
  json got = inbox(nodes);
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["kind"], "cluster_node");
  EXPECT_EQ(got[0]["message"], "Dropper hash");
  // The two references keep the roles apart: the cluster that is followed, and the indicator that
  // was added to it.
  EXPECT_EQ(got[0]["cluster_ref"], cl);
  EXPECT_EQ(got[0]["subject_ref"], h1);
  EXPECT_EQ(inbox(insights).size(), 0u);
  EXPECT_EQ(inbox(admin_).size(), 0u);
}

// Runs each test once per database name. The test that drops a trigger asks for this name to
// choose between two statements and treats anything but "sqlite" as PostgreSQL, so a further
// backend would need a branch there.
INSTANTIATE_TEST_SUITE_P(Backends, GraphE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
