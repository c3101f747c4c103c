// The TLP:WHITE feed end to end on both databases: the four routes and their
// exact answers, a pass through the sync route against the fake broker's
// signed feed (refused and unsupported indicators, the cursor, the feed
// cluster, the event on the tenant's stream), the worker's pass at start, and
// the graph sync from the tenant named "zell".
#include "broker_e2e.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace nq::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixed so that the graph sync test can insert this tenant by hand and then place an operator
// inside it.
const char* const kZell = "5b0e7c1a-2f4d-4c3b-8a9e-1d2c3b4a5f60";
// The value carries its own single quotes, so it goes into SQL text as a finished literal.
const char* const kNow = "'2026-01-01T00:00:00Z'";

// The "[tlpwhite]" lines of a server's standard error.
std::string TaggedLines(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[tlpwhite]") != std::string::npos) out += line + "\n";
  }
  return out;
}

// The headers decide which tenant gets the node. A refusal is recorded without ending the test, so
// it also shows up in the counts checked later.
void NewNodeOf(const BackendServer& s, const probe::Headers& h, const json& body) {
  probe::Reply r = s.Do("POST", "/api/v1/graph/nodes", h, body.dump());
  EXPECT_EQ(r.status, 201) << r.body;
}

class TLPWhiteE2E : public BrokerBackendTest {
 protected:
  // The broker's reply is dropped, so a load that failed would only show in the ingested counts.
  void Load(const json& indicators) { (void)broker_.Control("tlpwhite/indicators", json{{"indicators", indicators}}); }
  // The query of the last delta request the broker received.
  std::string LastDeltaQuery() const {
    // Each match overwrites the one before, which leaves the newest request as long as the broker
    // lists them in order of arrival. With no delta request the result is empty.
    std::string q;
    for (const auto& r : broker_.Requests()) {
      if (r["path"] == "/tlp-white/delta") q = r["query"];
    }
    return q;
  }
};

TEST_P(TLPWhiteE2E, RoutesAndTheirAnswers) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  (void)s->Sql("UPDATE tenants SET nqx_balance = 12345 WHERE id = '" + tenant + "'");

  probe::Reply st = s->Do("GET", "/api/v1/tlp-white/status/", admin);
  ASSERT_EQ(st.status, 200) << st.body;
  // Compared as raw text, so the field order, the nulls and the string form of the balance are all
  // pinned: the 12345 written above comes back as "123.45".
  EXPECT_EQ(st.body, R"({"last_sync_at":null,"graph_last_sync_at":null,"last_sync_tx":0,"sync_count":0,)"
                     R"("balance_nqx":"123.45","feed_enabled":false,"graph_sync_count":0})");

  // One text answers each malformed body. The row with "also" holds a valid boolean and is still
  // refused, so the route accepts that one key and nothing beside it.
  const std::string bad = "body must contain 'enabled' (boolean)";
  // The last two rows depend on the state so far: this server was started without a broker, and
  // the feed is still off. Once the feed is on, the same graph-sync request gets past its 400 and
  // fails further in, as checked below.
  Expect(*s, admin,
         {
             {"PATCH", "/api/v1/tlp-white/feed/", "", 400, bad},
             {"PATCH", "/api/v1/tlp-white/feed/", "{}", 400, bad},
             {"PATCH", "/api/v1/tlp-white/feed/", R"({"enabled":"yes"})", 400, bad},
             {"PATCH", "/api/v1/tlp-white/feed/", R"({"enabled":true,"also":1})", 400, bad},
             {"PATCH", "/api/v1/tlp-white/feed/", R"({"enabled":null})", 400, bad},
             {"POST", "/api/v1/tlp-white/sync/", "", 503, "broker not configured"},
             {"POST", "/api/v1/tlp-white/graph-sync/", "", 400, "TLP WHITE feed is not enabled for this org"},
         });
  // The two command line clients print a false boolean differently, "f" from Postgres and "0" from
  // SQLite.
  EXPECT_EQ(s->Sql("SELECT tlp_white_feed_enabled FROM tenants WHERE id = '" + tenant + "'"),
            GetParam() == "postgres" ? "f" : "0")
      << "refused bodies change nothing";

  probe::Reply on = s->Do("PATCH", "/api/v1/tlp-white/feed/", admin, R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"feed_enabled":true})");
  probe::Reply off = s->Do("PATCH", "/api/v1/tlp-white/feed/", admin, R"({"enabled":false})");
  EXPECT_EQ(off.body, R"({"feed_enabled":false})");
  EXPECT_EQ(s->Sql("SELECT tlp_white_feed_enabled FROM tenants WHERE id = '" + tenant + "'"),
            GetParam() == "postgres" ? "f" : "0");

  // Without a tenant named "zell" the graph sync has no source: the route's
  // text for the caller, the lookup's failure for the log.
  ASSERT_EQ(s->Do("PATCH", "/api/v1/tlp-white/feed/", admin, R"({"enabled":true})").status, 200);
  // The feed had to be switched on first, or the route would stop at the 400 from the table above
  // and never look for the source tenant.
  ExpectServerError(*s, s->Do("POST", "/api/v1/tlp-white/graph-sync/", admin), 500, "failed to sync TLP WHITE graph",
                    "finding platform tenant: querying zell platform tenant: ");

  // A member may read and run, not switch the feed.
  AddOperator(*s, "00000000-0000-4000-8000-00000000e001", "member@example.com");
  auto member = SignIn(*s, "member@example.com");
  EXPECT_EQ(s->Do("GET", "/api/v1/tlp-white/status/", member).status, 200);
  Expect(*s, member, {{"PATCH", "/api/v1/tlp-white/feed/", R"({"enabled":false})", 403, "org admin role required"}});
  // Polled, because the 403 reply does not show that the audit row is already written. The count
  // is exactly one: the refused PATCH leaves a row, the permitted status read does not.
  EXPECT_TRUE(Eventually([&] {
    return s->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial' AND actor_email = "
                  "'member@example.com' AND details LIKE '%org_admin%'") == "1";
  }));
  // The expected text is read from a live reply to the same request, so this row pins the status
  // and leaves the wording to the server.
  Expect(*s, {}, {{"GET", "/api/v1/tlp-white/status/", "", 401, ErrorText(s->Do("GET", "/api/v1/tlp-white/status/"))}});
  EXPECT_EQ(s->Do("POST", "/api/v1/tlp-white/sync/").status, 401);
}

TEST_P(TLPWhiteE2E, ASyncThroughTheRouteAgainstTheBrokerFeed) {
  auto s = StartWithBroker();
  // The bare session id is kept because the event stream below is opened on a plain socket with
  // handwritten headers. The stream and the sync request thus share one session and one tenant.
  const std::string sid = SessionId(*s);
  auto admin = SessionHeaders(sid);
  const std::string tenant = Tenant(*s);
  // This URL's host is held.example, the value of indicator 13 in the feed below, so the pass
  // meets a domain that the tenant's graph already covers.
  NewNodeOf(*s, admin, {{"type_name", "nbi"}, {"properties", {{"value", "https://held.example/login"}, {"indicator_type", "url"}}}});

  int fd = probe::Connect(s->port(), 200ms);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/v1/events/ HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: " + sid + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the whole
  // test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The greeting has to arrive before the sync is started. An event published before the stream is
  // subscribed could be missed, and the read further down would then wait in vain.
  ASSERT_NE(probe::ReadUntil(fd, ": connected\n\n", 10s).find(": connected"), std::string::npos);

  // Of the six, 11 and 12 are ingested. 14 fails because kinds are matched by case and "IP" is not
  // "ip"; 13 is already held; 15 carries a forged signature and 16 has none. The ids are out of
  // order on purpose of the cursor check: 14 comes before 12.
  Load(json::array({
      {{"tx_id", 11}, {"id", "w-11"}, {"kind", "domain"}, {"value", "fresh.example"}, {"source", "osint"}},
      {{"tx_id", 14}, {"kind", "IP"}, {"value", "203.0.113.9"}, {"source", "osint"}},
      {{"tx_id", 12}, {"kind", "md5"}, {"value", "d41d8cd98f00b204e9800998ecf8427e"}, {"source", "osint"}},
      {{"tx_id", 13}, {"kind", "domain"}, {"value", "held.example"}, {"source", "osint"}},
      {{"tx_id", 15}, {"kind", "url"}, {"value", "http://forged.example/"}, {"source", "osint"}, {"forge", true}},
      {{"tx_id", 16}, {"kind", "ip"}, {"value", "203.0.113.10"}, {"source", "osint"}, {"sign", false}},
  }));
  // The feed is off: the route still runs a pass.
  probe::Reply r = s->Do("POST", "/api/v1/tlp-white/sync/", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The cursor reaches 16 although that indicator was refused, so refused entries are passed over
  // for good and not fetched again on the next pass.
  EXPECT_EQ(r.body, R"({"ingested":2,"last_tx_id":16})");

  const std::string frame = "event: nodes_ingested\ndata: {\"source\":\"tlp_white\",\"total_ingested\":2}\n\n";
  EXPECT_NE(probe::ReadUntil(fd, frame, 10s).find(frame), std::string::npos);
  ::close(fd);

  const std::string err = s->process().Stderr();
  for (const std::string line :
       {"[tlpwhite] upsert IP=203.0.113.9 failed: unsupported indicator kind \"IP\"",
        "[tlpwhite] signature verification failed for url=http://forged.example/ (source=osint): signature "
        "verification failed",
        "[tlpwhite] sync tick: ingested=2 skipped_invalid_sig=2"}) {
    // The inner replace puts a backslash before each regex metacharacter, so "[tlpwhite]" is
    // matched as text and not as a character class. The newline and timestamp in front, and the
    // newline behind, make the match cover one whole log line.
    EXPECT_TRUE(std::regex_search(err, std::regex("\\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " +
                                                  std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                     R"(\$&)") + "\\n")))
        << line << "\n" << TaggedLines(err);
  }

  const std::string own = "graph_node_org = '" + tenant + "'";
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'cluster' AND " + own), "1");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE source_system = 'tlp_white_syncer' AND tlp = 'white' AND " +
                   own),
            "3")
      << "two indicators and the cluster";
  // One edge for each ingested indicator, tying it to the single cluster of this pass.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "2");

  probe::Reply st = s->Do("GET", "/api/v1/tlp-white/status/", admin);
  json status = json::parse(st.body);
  EXPECT_EQ(status["last_sync_tx"], 16);
  // This counts indicators and not passes: one pass has run so far, and it ingested two.
  EXPECT_EQ(status["sync_count"], 2);
  EXPECT_TRUE(status["last_sync_at"].is_string());
  EXPECT_FALSE(status["feed_enabled"].get<bool>());

  EXPECT_EQ(LastDeltaQuery(), "since_tx=0&limit=500");

  // The next pass asks after the cursor.
  r = s->Do("POST", "/api/v1/tlp-white/sync/", admin);
  EXPECT_EQ(r.body, R"({"ingested":0,"last_tx_id":16})");
  // The cursor was stored with the tenant by the first pass, so the second asks only for what
  // follows 16.
  EXPECT_EQ(LastDeltaQuery(), "since_tx=16&limit=500");

  // What the broker answered is for the log; the caller reads the route's text.
  broker_.Override("/tlp-white/delta", 404, 0, "gone");
  r = s->Do("POST", "/api/v1/tlp-white/sync/", admin);
  // The broker's 404 is not handed on as it is; the caller gets a 503, and the status and body
  // from the broker appear in the log alone.
  ExpectServerError(*s, r, 503, "failed to sync TLP WHITE feed", "broker returned 404: gone");
}

TEST_P(TLPWhiteE2E, TheWorkerSyncsThePrimaryTenantWhileItsFeedIsOn) {
  {
    // An interval of 0 keeps the worker from starting at all, which shows as the missing startup
    // line.
    auto off = StartWithBroker({"--tlp-white-sync-interval=0"});
    EXPECT_EQ(off->process().Stderr().find("tlp-white syncer: starting"), std::string::npos);
  }
  Load(json::array({{{"tx_id", 5}, {"kind", "sha1"}, {"value", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}}));
  auto s = StartWithBroker();
  const std::string tenant = Tenant(*s);
  // Seeing this line first shows that the worker is running, so the zero requests checked below
  // are not merely due to a worker that was never started.
  EXPECT_TRUE(Eventually([&] {
    return s->process().Stderr().find("[-] tlp-white syncer: starting (interval 15m0s, tenant " + tenant + ")") !=
           std::string::npos;
  }));
  auto admin = SignIn(*s);
  // The first pass found the feed off: it asked nothing and wrote nothing.
  EXPECT_EQ(broker_.Control("tlpwhite/stats")["delta_requests"], 0);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes"), "0");

  ASSERT_EQ(s->Do("PATCH", "/api/v1/tlp-white/feed/", admin, R"({"enabled":true})").status, 200);
  // The worker makes a pass at start, and the next would be 15 minutes away. The restart therefore
  // brings on the pass under test, and the feed must be switched on before it.
  ASSERT_TRUE(s->Restart());
  EXPECT_TRUE(Eventually([&] {
    return s->process().Stderr().find("[-] tlp-white sync: ingested=1 last_tx=5") != std::string::npos;
  })) << s->process().Stderr();
  // Cursor and count joined into one value: tx 5 was the last seen, and one indicator was
  // ingested.
  EXPECT_EQ(s->Sql("SELECT tlp_white_last_sync_tx || '/' || tlp_white_sync_count FROM tenants WHERE id = '" + tenant +
                   "'"),
            "5/1");
}

TEST_P(TLPWhiteE2E, GraphSyncFromTheTenantNamedZell) {
  auto s = Start();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  // The Postgres client prints a command tag after an insert, while the SQLite one prints nothing.
  ASSERT_EQ(s->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + std::string(kZell) + "', " +
                   kNow + ", " + kNow + ", 'zell')"),
            GetParam() == "postgres" ? "INSERT 0 1" : "");
  AddOperator(*s, "00000000-0000-4000-8000-00000000e002", "zell-admin@example.com", kZell);
  (void)s->Sql("UPDATE users SET org_role = 'org_admin' WHERE email = 'zell-admin@example.com'");
  // The role was raised just above because switching the feed needs an org admin, and this account
  // has to do that for its own tenant.
  auto zell = SignIn(*s, "zell-admin@example.com");
  NewNodeOf(*s, zell, {{"type_name", "nbi"}, {"tlp", "white"}, {"properties", {{"value", "copied.example"}, {"indicator_type", "domain"}}}});
  NewNodeOf(*s, zell, {{"type_name", "nbi"}, {"tlp", "white"}, {"properties", {{"value", "mine.example"}, {"indicator_type", "domain"}}}});
  NewNodeOf(*s, zell, {{"type_name", "cluster"}, {"tlp", "white"}, {"properties", {{"name", "no value"}}}});
  NewNodeOf(*s, zell, {{"type_name", "nbi"}, {"tlp", "amber"}, {"properties", {{"value", "amber.example"}, {"indicator_type", "domain"}}}});
  // The caller's own node has the same value as one of the source's white nodes, so the sync also
  // meets a value that is already there.
  NewNodeOf(*s, admin, {{"type_name", "nbi"}, {"properties", {{"value", "mine.example"}, {"indicator_type", "domain"}}}});

  // The platform tenant with its feed on cannot sync from itself.
  ASSERT_EQ(s->Do("PATCH", "/api/v1/tlp-white/feed/", zell, R"({"enabled":true})").status, 200);
  probe::Reply self = s->Do("POST", "/api/v1/tlp-white/graph-sync/", zell);
  EXPECT_EQ(self.status, 400);
  // A feed that is off also answers 400, so the text is what tells the two refusals apart.
  EXPECT_EQ(ErrorText(self), "platform tenant cannot sync to itself");

  ASSERT_EQ(s->Do("PATCH", "/api/v1/tlp-white/feed/", admin, R"({"enabled":true})").status, 200);
  probe::Reply r = s->Do("POST", "/api/v1/tlp-white/graph-sync/", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The total is the source's three white nodes; the amber one is not even counted. Synced and
  // skipped add up to it: 2 + 1 = 3.
  EXPECT_EQ(r.body, R"({"synced":2,"skipped":1,"total":3})");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE source_system = 'tlp_white_syncer' AND graph_node_org = '" +
                   tenant + "'"),
            "2");
  r = s->Do("POST", "/api/v1/tlp-white/graph-sync/", admin);
  EXPECT_EQ(r.body, R"({"synced":0,"skipped":0,"total":0})") << "only nodes made since the last sync";
  json status = json::parse(s->Do("GET", "/api/v1/tlp-white/status/", admin).body);
  EXPECT_EQ(status["graph_sync_count"], 2);
  EXPECT_TRUE(status["graph_last_sync_at"].is_string());
  // The graph sync keeps its own time and count, so the feed sync's time stays null here.
  EXPECT_TRUE(status["last_sync_at"].is_null());
}

// The parameter doubles as the name suffix, as in
// Backends/TLPWhiteE2E.RoutesAndTheirAnswers/sqlite, so a test filter can pick one database.
INSTANTIATE_TEST_SUITE_P(Backends, TLPWhiteE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
