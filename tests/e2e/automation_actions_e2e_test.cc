// The built-in automation actions on both databases: the routes that list
// actions, sources and runs and dismiss runs; each action through the query
// route's automation statement; sample submission to the sandboxes' fake
// endpoints (raw and zipped, retried), with samples on the directory store.
#include "e2e_session.h"
#include "support/fake_outside.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives a real server process over HTTP, with a fake outside service standing in for the
// sandboxes, and checks what it answers, stores and sends. SetUp starts the server and signs in
// the admin. A test then creates nodes, changes settings through Config and sends statements
// through Query. Start hands back a run's id, and Finished waits on the database for that run to
// end before reading it through the runs route. Settings last as long as the server, so within a
// test the order of Config calls decides which sources and providers are usable.
class AutomationActionsE2E : public BackendTest {
 protected:
  // The directory name joins the process id and the backend name, so sqlite and postgres runs in
  // parallel processes do not share a blob store.
  void SetUp() override {
    BackendTest::SetUp();
    // The base class may have skipped or failed the test. Returning here leaves s_ null and
    // scratch_ empty, which TearDown has to cope with.
    if (IsSkipped() || HasFatalFailure()) return;
    scratch_ = (fs::temp_directory_path() / ("nq-auto-" + std::to_string(::getpid()) + "-" + GetParam())).string();
    fs::create_directories(scratch_ + "/blobs");
    // Triage's address is fixed when the server starts, while cape's is set later through Config.
    // That is why ActionsAndSources can list triage as soon as it has a key but must still supply
    // a URL for cape.
    Env env = {{"NQDB_ENRICH_TRIAGE_URL", fake_.URL()}, {"NQDB_SUBMIT_RETRY_SCALE", "0.001"}};
    s_ = std::make_unique<BackendServer>(
        GetParam(), std::vector<std::string>{"--test", "--outbound-allow-cidrs", "127.0.0.1/32", "--blob-dir", scratch_ + "/blobs"},
        env);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
  }
  // The server goes first, so its process is not using the blob directory while that is deleted.
  // The error_code overload keeps a failed removal from throwing out of TearDown, and the empty
  // check covers a SetUp that returned early.
  void TearDown() override {
    s_.reset();
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
    BackendTest::TearDown();
  }

  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") const {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // Always confirms, because a statement matching more than 50 nodes is otherwise answered with
  // requires_confirmation and starts no run.
  probe::Reply Query(const probe::Headers& h, const std::string& text) const {
    return Call(h, "POST", "/graph/query", json{{"query", text}, {"confirm", true}}.dump());
  }
  // The run id a statement started.
  std::string Start(const std::string& text, const probe::Headers* h = nullptr) {
    // A null header pointer means the admin. The checks here are EXPECT because gtest's ASSERT
    // macros work only in functions returning void, and this one returns the id.
    probe::Reply r = Query(h ? *h : admin_, text);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    json a = json::parse(r.body, nullptr, false).value("automation", json());
    // The executed flag is false when nothing matched or when the same statement ran within the
    // last minute, so a caller needs a matching node and a statement it has not just used.
    EXPECT_EQ(a.value("executed", false), true) << text << ": " << r.body;
    return a.value("run_id", "");
  }
  std::string Node(const json& body) {
    probe::Reply r = Call(admin_, "POST", "/graph/nodes", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // The value is just a label such as "aa", though the type says sha256. It is unrelated to the
  // digest of a sample uploaded to the node, which the submit test works out from the bytes with
  // Sha256.
  std::string Hash(const std::string& value) {
    return Node({{"type_name", "hbi"}, {"properties", {{"value", value}, {"hash_type", "sha256"}}}});
  }
  // A failed ASSERT ends this helper but not the test that called it, so later failures in the
  // same test may only be consequences of this one.
  void Upload(const std::string& node, const std::string& bytes, const std::string& filename) {
    json body{{"data_base64", probe::Base64(bytes)}, {"filename", filename}};
    probe::Reply r = Call(admin_, "POST", "/graph/nodes/" + node + "/samples/", body.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // The body is a patch: settings it does not name keep their values. ActionsAndSources relies on
  // this when it sends cape's URL alone and expects the keys and enabled providers from the call
  // before to hold.
  void Config(const json& patch) {
    probe::Reply r = Call(admin_, "PUT", "/enrichment/config/", patch.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The run's row once it has left queued and running.
  json Finished(const std::string& id) {
    // Waits up to 1500 rounds of 20 ms, about 30 seconds. Running out is not reported here. The
    // row is read anyway, and the caller's check on its status then fails with the row printed.
    for (int i = 0; i < 1500; ++i) {
      const std::string status = s_->Sql("SELECT run_status FROM automation_runs WHERE id = '" + id + "'");
      if (status == "succeeded" || status == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The explicit limit matters because the route lists 25 runs by default, which could leave out
    // an older one. The admin is used because an org admin sees runs started by other members too.
    probe::Reply r = Call(admin_, "GET", "/automation/runs/?limit=100");
    for (const auto& v : json::parse(r.body, nullptr, false).value("runs", json::array())) {
      if (v["id"] == id) return v;
    }
    // The empty object lets the caller go on: indexing it for "status" gives null, so the
    // comparisons fail as ordinary expectations.
    ADD_FAILURE() << "run " << id << " not listed: " << r.body;
    return json::object();
  }
  // Uses the system's sha256sum, so the expected names do not depend on the server's own hashing.
  // The temporary stream is closed at the end of its statement, before the command reads the file.
  // The tool prints 64 hex digits and then the path, hence the cut at 64.
  std::string Sha256(const std::string& bytes) const {
    const std::string path = scratch_ + "/sha";
    std::ofstream(path, std::ios::binary) << bytes;
    std::string out = ShellOut("sha256sum " + path);
    return out.substr(0, 64);
  }
  // The one entry of a password zip by Python's zipfile: "count name\n" + bytes.
  std::string Unzipped(const std::string& zip, const std::string& password) const {
    // Python's zipfile can decrypt only the traditional zip encryption, so an archive encrypted
    // with AES would fail here. Its error output is merged into the result, so a wrong password
    // shows up as a traceback in the failed comparison.
    const std::string path = scratch_ + "/upload.zip";
    std::ofstream(path, std::ios::binary) << zip;
    return ShellOut("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
                    "sys.stdout.write(str(len(i)) + ' ' + i[0].filename + chr(10)); "
                    "sys.stdout.buffer.write(z.read(i[0], pwd=sys.argv[2].encode()))\" " + path + " '" + password +
                    "' 2>&1");
  }

  // Declared before the server, so it is built first and destroyed last. Its URL is already needed
  // for the server's environment in SetUp.
  testsupport::FakeOutside fake_;
  std::string scratch_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
};

// Follows the submit list as settings arrive, then checks what a read-only API key and a caller
// without credentials may do.
TEST_P(AutomationActionsE2E, ActionsAndSources) {
  probe::Reply r = Call(admin_, "GET", "/automation/actions/");
  ASSERT_EQ(r.status, 200);
  // Built as ordered_json because the reply is compared as text. Plain nlohmann json would sort
  // the keys, and the expected name, label, scope, arg order would be lost.
  auto act = [](const char* name, const char* label, const char* scope, const char* kind, const char* arg_label,
                bool required) {
    return nlohmann::ordered_json{{"name", name}, {"label", label}, {"scope", scope},
                                  {"arg", {{"kind", kind}, {"label", arg_label}, {"required", required}}}};
  };
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"actions",
                           {act("enrich", "Enrich IOCs", "node", "none", "", false),
                            act("link_campaign", "Link to campaign", "subject", "campaign", "Campaign", true),
                            act("link_cluster", "Link to cluster", "subject", "cluster", "Cluster", true),
                            act("pull_bytes", "Pull sample bytes", "node", "none", "", false),
                            act("share_consortium", "Share with consortium", "subject", "consortium", "Consortium", true),
                            act("submit", "Submit samples to sandbox", "node", "none", "", false)}}})
                        .dump());

  json enrich = json::parse(Call(admin_, "GET", "/automation/enrich-sources/").body);
  // No source has been configured yet, so this list does not depend on keys or on enrichment being
  // switched on. It holds the same 13 names that the unknown-source error spells out in
  // StatementsValidated, unlike the pull and submit lists, which start empty.
  EXPECT_EQ(enrich["sources"].size(), 13u) << enrich.dump();
  EXPECT_EQ(enrich["sources"][0], "ip-api");
  EXPECT_EQ(Call(admin_, "GET", "/automation/pull-sources/").body, R"({"sources":[]})");
  EXPECT_EQ(Call(admin_, "GET", "/automation/submit-sources/").body, R"({"sources":[]})");

  // Submission on for both sandboxes with their keys: cape still needs its URL.
  Config({{"bundled_submit_enabled", {"triage", "cape", "virustotal"}},
          {"bundled_secrets", {{"triage", "tk"}, {"cape", "ck"}, {"virustotal", "vk"}}}});
  // Virustotal is enabled and has a key, yet it is missing because it does not support submitting
  // samples. Cape is missing only until its URL arrives.
  EXPECT_EQ(Call(admin_, "GET", "/automation/submit-sources/").body, R"({"sources":["triage"]})");
  Config({{"bundled_endpoints", {{"cape", fake_.URL()}}}});
  // The providers were enabled as triage, cape, but the list comes back as cape, triage, so it
  // does not follow the order of the setting.
  EXPECT_EQ(Call(admin_, "GET", "/automation/submit-sources/").body, R"({"sources":["cape","triage"]})");

  // A key with graph:read lists but may not dismiss.
  probe::Reply created = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json k = json::parse(created.body);
  const probe::Headers reader{{"Authorization", "Basic " + probe::Base64(k.value("key_id", "") + ":" + k.value("secret", ""))},
                              {"Content-Type", "application/json"}};
  for (const char* path : {"/automation/actions/", "/automation/enrich-sources/", "/automation/pull-sources/",
                           "/automation/submit-sources/", "/automation/runs/"}) {
    EXPECT_EQ(Call(reader, "GET", path).status, 200) << path;
  }
  // No run has the second path's id, yet the answer is 403 and not 404: the scope is checked
  // before the run is looked up.
  for (const char* path : {"/automation/runs/dismiss-all/", "/automation/runs/6f1c1c1e-0000-4000-8000-00000000dead/dismiss/"}) {
    probe::Reply p = Call(reader, "POST", path);
    EXPECT_EQ(p.status, 403) << path;
    EXPECT_EQ(ErrorText(p), "missing required scope: graph:write") << path;
  }
  EXPECT_EQ(Call(probe::Headers{}, "GET", "/automation/actions/").status, 401);
}

// Two clusters share the name "twin" to make a name ambiguous, while "solo" is kept by id for the
// statement that does start. Cape is enabled with a key but no URL, virustotal is enabled, and
// triage is left off, so each provider meets a different refusal below.
TEST_P(AutomationActionsE2E, StatementsValidated) {
  Hash("h1");
  Node({{"type_name", "cluster"}, {"properties", {{"name", "twin"}}}});
  Node({{"type_name", "cluster"}, {"properties", {{"name", "twin"}}}});
  const std::string solo = Node({{"type_name", "cluster"}, {"properties", {{"name", "solo"}}}});
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000e1", "member@example.com");
  const probe::Headers member = SignIn(*s_, "member@example.com");
  Config({{"bundled_submit_enabled", {"cape", "virustotal"}}, {"bundled_secrets", {{"cape", "ck"}}}});

  const std::string dash = "\u2014";
  // A null who means the admin. Source and provider names are matched by case, so "IP-API" and
  // "Triage" count as unknown although their lower-case forms exist.
  struct Case {
    std::string query;
    int status;
    std::string error;
    const probe::Headers* who = nullptr;
  } cases[] = {
      {"auto.enrich.\"IP-API\" { hbi }", 400,
       "unknown enrichment source \"IP-API\" (valid: [ip-api cape triage virustotal abuseipdb shodan greynoise urlscan "
       "censys nvd whois passivedns mitre-attack])"},
      {"auto.share_consortium { hbi }", 400, "specify a target: auto.share_consortium.<slug> { \u2026 }"},
      {"auto.share_consortium.nope { hbi }", 400, "no consortium \"nope\" that this org is an active member of"},
      {"auto.link_cluster.a.b { hbi }", 400, "specify a target: auto.link_cluster.<name> { \u2026 }"},
      {"auto.link_cluster.twin { hbi }", 400, "\"twin\" matches more than one cluster " + dash + " use its id instead"},
      {"auto.link_cluster.ghost { hbi }", 400, "no cluster \"ghost\" in this org"},
      {"auto.link_campaign.ghost { hbi }", 400, "no campaign \"ghost\" in this org"},
      {"auto.pull_bytes { hbi }", 400,
       "sample storage is off for this tenant " + dash + " enable it under Integrations \u2192 Samples first"},
      {"auto.submit { hbi }", 400, "specify a provider: auto.submit.<provider> { \u2026 }"},
      {"auto.submit.cape.triage { hbi }", 400, "specify a provider: auto.submit.<provider> { \u2026 }"},
      {"auto.submit.Triage { hbi }", 400, "unknown submit provider \"Triage\""},
      {"auto.submit.virustotal { hbi }", 400, "plugin \"virustotal\" does not support submitting samples"},
      {"auto.submit.triage { hbi }", 400, "triage submit is off " + dash + " enable it under Integrations"},
      {"auto.submit.cape { hbi }", 400, "cape needs a service URL " + dash + " set it under Integrations"},
      {"auto.enrich { hbi }", 403, "not permitted to run enrich (missing capability)", &member},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Query(tc.who ? *tc.who : admin_, tc.query);
    EXPECT_EQ(r.status, tc.status) << tc.query << ": " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.query;
  }

  // With storage off, a pull was refused for that reason in the table above. Turning it on lets
  // the next cases reach the checks on the source itself.
  ASSERT_EQ(Call(admin_, "PUT", "/samples/storage/", R"({"enabled":true})").status, 200);
  // "MB" is accepted as another name for malwarebazaar: its error is about the missing key,
  // whereas "nowhere" is rejected as unknown.
  struct PullCase {
    std::string query;
    std::string error;
  } pulls[] = {
      {"auto.pull_bytes { hbi }", "no sample sources are configured " + dash +
                                      " add a MalwareBazaar or Hatching Triage API key under Integrations, or name a "
                                      "source: auto.pull_bytes.<source> { \u2026 }"},
      {"auto.pull_bytes.nowhere { hbi }", "unknown pull source \"nowhere\" (valid: [malwarebazaar triage])"},
      {"auto.pull_bytes.MB { hbi }", "MalwareBazaar has no API key configured " + dash + " add it under Integrations first"},
  };
  for (const auto& tc : pulls) {
    probe::Reply r = Query(admin_, tc.query);
    EXPECT_EQ(r.status, 400) << tc.query << ": " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.query;
  }
  // The refusals above all came before a run row was written.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM automation_runs"), "0");

  // Valid subject actions start, and fail at run time without an insight.
  const std::string run = Start("auto.link_cluster.\"" + solo + "\" { hbi }");
  json view = Finished(run);
  EXPECT_EQ(view["status"], "failed") << view.dump();
  EXPECT_EQ(view["error_message"], "link_cluster requires an insight subject");
  EXPECT_EQ(view["total_nodes"], 1);
  EXPECT_EQ(view["failed_nodes"], 1);

  // Enrich never fails a unit, whatever its sources did.
  Config({{"enrichment_enabled", true}});
  const std::string enrich = Start("auto.enrich.\"ip-api\" { hbi }");
  view = Finished(enrich);
  EXPECT_EQ(view["status"], "succeeded") << view.dump();
  EXPECT_EQ(view["label"], "Enrich IOCs");
  // The args hold the source without its quotes, while query keeps the statement exactly as it was
  // sent.
  EXPECT_EQ(view["args"], json({"ip-api"}));
  EXPECT_EQ(view["query"], "auto.enrich.\"ip-api\" { hbi }");
  EXPECT_EQ(view["completed_nodes"], 1);
}

// The three insight actions through insight compose, each applied to the new
// insight; another tenant's cluster, campaign and consortium are not found by
// name or by id.
TEST_P(AutomationActionsE2E, InsightActionsStayInTheTenant) {
  Hash("h1");
  const std::string crew = Node({{"type_name", "cluster"}, {"properties", {{"name", "crew"}}}});
  // Takes the caller's headers so the same helper can create objects for either tenant.
  auto made = [&](const probe::Headers& h, const std::string& path, const json& body) {
    probe::Reply r = Call(h, "POST", path, body.dump());
    EXPECT_EQ(r.status, 201) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  };
  const std::string op = made(admin_, "/campaign/", {{"name", "Op"}});
  const std::string ring = made(admin_, "/consortium/", {{"name", "Ring"}, {"slug", "ring"}});

  const std::string t2 = "00000000-0000-4000-8000-0000000000f2";
  s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + t2 +
          "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'Second')");
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000e9", "other@example.com", t2);
  s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE email = 'other@example.com'");
  const probe::Headers other = SignIn(*s_, "other@example.com");
  const std::string their_cluster = made(other, "/graph/nodes", {{"type_name", "cluster"}, {"properties", {{"name", "theirs"}}}});
  const std::string their_op = made(other, "/campaign/", {{"name", "TheirOp"}});
  const std::string far = made(other, "/consortium/", {{"name", "Far"}, {"slug", "far"}});
  const std::string left = made(other, "/consortium/", {{"name", "Left"}, {"slug", "left"}});
  // The helper only records a failed creation and returns an empty id. Stopping here keeps the
  // cases below from testing an empty name in place of a foreign one.
  ASSERT_FALSE(their_cluster.empty() || their_op.empty() || far.empty() || left.empty());
  // This org was invited into Far and has not joined, and it left Left: neither
  // is a consortium it may share into.
  const std::string own = s_->Sql("SELECT consortium_membership_tenant FROM consortium_memberships WHERE "
                                  "consortium_memberships = '" + ring + "'");
  // These strings carry their own SQL quotes because they are spliced in as they are. The year
  // 0001 stands for a date that is not set: Far's row has neither date, Left's has both. An active
  // membership needs joined_at set and revoked_at unset.
  const std::string zero = "'0001-01-01T00:00:00.000000000Z'", then = "'2026-01-01T00:00:00Z'";
  auto membership = [&](const std::string& id, const std::string& consortium, const std::string& joined,
                        const std::string& revoked) {
    s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
            "consortium_memberships, consortium_membership_tenant) VALUES ('" + id + "', " + then + ", " + then +
            ", " + joined + ", " + revoked + ", 'member', '" + consortium + "', '" + own + "')");
  };
  membership("00000000-0000-4000-8000-0000000000a1", far, zero, zero);
  membership("00000000-0000-4000-8000-0000000000a2", left, then, "'2026-02-01T00:00:00Z'");

  // The three actions name their targets in three ways: the cluster by name, the campaign by id
  // and the consortium by slug.
  probe::Reply r = Call(admin_, "POST", "/insight/compose/",
                        json{{"insight", {{"title", "Joined"}, {"report", "r"}}},
                             {"nodes", {{{"type_name", "hbi"}, {"properties", {{"value", "h2"}, {"hash_type", "sha256"}}}}}},
                             {"actions", {{{"action", "link_cluster"}, {"args", {"crew"}}},
                                          {{"action", "link_campaign"}, {"args", {op}}},
                                          {{"action", "share_consortium"}, {"args", {"ring"}}}}}}
                            .dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const json j = json::parse(r.body);
  const std::string insight = j["insight"].value("id", "");
  for (const auto& a : j["actions"]) EXPECT_EQ(a.value("status", ""), "applied") << a.dump();
  // The reply's "applied" is checked against the tables. Sharing sets a column on the insight, the
  // campaign link is a row in a join table, and the cluster is attached as one of the insight's
  // nodes.
  EXPECT_EQ(s_->Sql("SELECT insight_consortium FROM insights WHERE id = '" + insight + "'"), ring);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM campaign_insights WHERE campaign_id = '" + op + "' AND insight_id = '" +
                    insight + "'"),
            "1");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insight_nodes WHERE insight_id = '" + insight + "' AND graph_node_id = '" +
                    crew + "'"),
            "1");

  const std::string member = "that this org is an active member of";
  // A foreign id gets the same wording as a name that does not exist, so the answer does not
  // reveal that another tenant owns such an object.
  struct Case {
    std::string query, error;
  } cases[] = {
      {"auto.link_cluster.theirs { hbi }", "no cluster \"theirs\" in this org"},
      {"auto.link_cluster.\"" + their_cluster + "\" { hbi }", "no cluster \"" + their_cluster + "\" in this org"},
      {"auto.link_campaign.TheirOp { hbi }", "no campaign \"TheirOp\" in this org"},
      {"auto.link_campaign.\"" + their_op + "\" { hbi }", "no campaign \"" + their_op + "\" in this org"},
      {"auto.share_consortium.far { hbi }", "no consortium \"far\" " + member},
      {"auto.share_consortium.\"" + far + "\" { hbi }", "no consortium \"" + far + "\" " + member},
      {"auto.share_consortium.left { hbi }", "no consortium \"left\" " + member},
  };
  for (const auto& tc : cases) {
    probe::Reply q = Query(admin_, tc.query);
    EXPECT_EQ(q.status, 400) << tc.query << ": " << q.body;
    EXPECT_EQ(ErrorText(q), tc.error) << tc.query;
  }
  // Compose refuses them before anything is written.
  r = Call(admin_, "POST", "/insight/compose/",
           json{{"insight", {{"title", "Stray"}, {"report", "r"}}},
                {"actions", {{{"action", "link_cluster"}, {"args", {their_cluster}}}}}}
               .dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorText(r), "no cluster \"" + their_cluster + "\" in this org");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insights WHERE title = 'Stray'"), "0");
  // This also covers the successful compose: its three actions were applied without recording a
  // run.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM automation_runs"), "0");
}

TEST_P(AutomationActionsE2E, SubmitToSandboxes) {
  ASSERT_EQ(Call(admin_, "PUT", "/samples/storage/", R"({"enabled":true})").status, 200);
  Config({{"bundled_submit_enabled", {"triage", "cape"}},
          {"bundled_secrets", {{"triage", "tk"}, {"cape", "ck"}}},
          {"bundled_endpoints", {{"cape", fake_.URL()}}}});
  // The length is given because the literal contains a zero byte, and without it the string would
  // end after three bytes. The count is M, Z, 0x90, 0x00, a space and the seven letters of
  // "program", 12 in all. The leading MZ is what gets this sample an .exe name later, although it
  // is uploaded as dropper.bin.
  const std::string exe = std::string("MZ\x90\x00 program", 12), doc = "plain document";
  const std::string a = Hash("aa"), b = Hash("bb");
  Hash("cc");  // no sample
  Upload(a, exe, "dropper.bin");
  Upload(b, doc, "notes.txt");

  // Triage: zipped, "<sha256>.zip" holding the inner name; the node without a
  // sample fails while the others go.
  std::string run = Start("auto.submit.triage { hbi }");
  json view = Finished(run);
  // Two of three nodes completed, so the run counts as succeeded even though its error message
  // describes the third. Compare the link_cluster run in StatementsValidated, where the only node
  // failed.
  EXPECT_EQ(view["status"], "succeeded") << view.dump();
  EXPECT_EQ(view["completed_nodes"], 2);
  EXPECT_EQ(view["failed_nodes"], 1);
  EXPECT_TRUE(view.value("error_message", "").starts_with("node ")) << view.dump();
  EXPECT_TRUE(view.value("error_message", "").ends_with(" has no stored sample to submit")) << view.dump();
  auto triage = fake_.RequestsTo("/api/v0/samples");
  ASSERT_EQ(triage.size(), 2u);
  // The two uploads may arrive in either order, so the sample is recognised by its content and not
  // by its position.
  for (const auto& req : triage) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tk");
    const auto* file = req.Part("file");
    ASSERT_NE(file, nullptr);
    const auto* meta = req.Part("_json");
    ASSERT_NE(meta, nullptr);
    // The sandbox opens the upload with the password sent beside it.
    const json sent = json::parse(meta->bytes, nullptr, false);
    EXPECT_EQ(sent.value("kind", ""), "file") << meta->bytes;
    const std::string unzipped = Unzipped(file->bytes, sent.value("password", ""));
    if (unzipped.ends_with(exe)) {
      // The outer name uses the digest of the plain sample, not of the zip. Inside, the program is
      // renamed to its digest plus .exe, while the document keeps its uploaded name.
      EXPECT_EQ(file->filename, Sha256(exe) + ".zip");
      EXPECT_EQ(unzipped, "1 " + Sha256(exe) + ".exe\n" + exe);
    } else {
      EXPECT_EQ(file->filename, Sha256(doc) + ".zip");
      EXPECT_EQ(unzipped, "1 notes.txt\n" + doc);
    }
  }

  // Cape: the raw bytes at the tenant's URL, a program named "<sha256>.exe".
  fake_.Reset();
  view = Finished(Start("auto.submit.cape { hbi.value = \"aa\" }"));
  EXPECT_EQ(view["status"], "succeeded") << view.dump();
  auto cape = fake_.RequestsTo("/apiv2/tasks/create/file/");
  ASSERT_EQ(cape.size(), 1u);
  EXPECT_EQ(cape[0].Header("Authorization"), "Token ck");
  ASSERT_NE(cape[0].Part("file"), nullptr);
  EXPECT_EQ(cape[0].Part("file")->filename, Sha256(exe) + ".exe");
  EXPECT_EQ(cape[0].Part("file")->bytes, exe);

  // Retries: 503 five times fails after five attempts; 429 then 201 succeeds
  // on the second; 400 is not tried again.
  struct Retry {
    std::vector<int> statuses;
    size_t attempts;
    std::string status, error;
  } retries[] = {
      {{503, 503, 503, 503, 503}, 5, "failed", "cape submit returned HTTP 503"},
      {{429, 201}, 2, "succeeded", ""},
      {{400}, 1, "failed", "cape submit returned HTTP 400"},
  };
  int n = 0;
  for (const auto& tc : retries) {
    // A node of its own each, so no run is refused as a duplicate.
    const std::string value = "retry" + std::to_string(n++);
    Upload(Hash(value), doc, "notes.txt");
    // Cleared for each case, because the request count at the end of the loop must not include the
    // case before. The statement selects one node by value, so the run's status is that node's
    // outcome.
    fake_.Reset();
    fake_.Script("/apiv2/tasks/create/file/", tc.statuses);
    view = Finished(Start("auto.submit.cape { hbi.value = \"" + value + "\" }"));
    EXPECT_EQ(view["status"], tc.status) << view.dump();
    EXPECT_EQ(view.value("error_message", ""), tc.error);
    EXPECT_EQ(fake_.RequestsTo("/apiv2/tasks/create/file/").size(), tc.attempts);
  }
}

// Inserts its runs straight into the table, so that owners, states and creation times are exact
// and nothing executes them.
TEST_P(AutomationActionsE2E, RunsListedAndDismissed) {
  const std::string tenant = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  const std::string admin_id = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  const std::string member_id = "00000000-0000-4000-8000-0000000000e1";
  const std::string boss_id = "00000000-0000-4000-8000-0000000000e2";
  AddOperator(*s_, member_id, "member@example.com");
  AddOperator(*s_, boss_id, "boss@example.com");
  s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE id = '" + boss_id + "'");
  const probe::Headers member = SignIn(*s_, "member@example.com");
  const probe::Headers boss = SignIn(*s_, "boss@example.com");

  // 30 finished runs of the member, one running and one queued of the
  // member, one without an actor; the member's oldest first.
  EXPECT_EQ(tenant.size(), 36u) << tenant;
  // Both ids are spliced into the inserts below, so an empty or unexpected query result is
  // reported here first.
  EXPECT_EQ(admin_id.size(), 36u) << admin_id;
  // The index becomes both the last group of the id and the creation time in seconds: 31 gives an
  // id ending in 000000000031, created at 00:00:31. A higher index is therefore a newer run.
  // Without an actor the column is left out of the insert, so it stays null.
  auto insert = [&](int i, const std::string& status, const std::string& actor) {
    char id[64];
    std::snprintf(id, sizeof id, "20000000-0000-4000-8000-%012d", i);
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    const std::string out = s_->Sql(std::string("INSERT INTO automation_runs (id, created_at, updated_at, action, trigger, run_status, "
                        "total_nodes, completed_nodes, failed_nodes, automation_run_org") +
            (actor.empty() ? "" : ", automation_run_actor") + ") VALUES ('" + id + "', '" + at + "', '" + at +
            "', 'enrich', 'query', '" + status + "', 1, 1, 0, '" + tenant + "'" +
            (actor.empty() ? "" : ", '" + actor + "'") + ")");
    // The database shells differ: one prints nothing after an insert, the other its "INSERT 0 1"
    // tag.
    EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    return std::string(id);
  };
  std::vector<std::string> mine;
  for (int i = 0; i < 30; ++i) mine.push_back(insert(i, "succeeded", member_id));
  const std::string running = insert(30, "running", member_id);
  const std::string queued = insert(31, "queued", member_id);
  const std::string orphan = insert(32, "failed", "");
  const std::string admins = insert(33, "succeeded", admin_id);

  // Keeps the order of the reply, so comparing whole vectors checks the sorting as well as the
  // contents.
  auto ids = [&](const probe::Headers& h, const std::string& query = "") {
    probe::Reply r = Call(h, "GET", "/automation/runs/" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json j = json::parse(r.body, nullptr, false);
    for (const auto& v : j.value("runs", json::array())) out.push_back(v["id"]);
    return out;
  };
  EXPECT_EQ(ids(member).size(), 25u);
  EXPECT_EQ(ids(member).front(), queued);  // newest first
  // A limit that is malformed, empty, zero or too large falls back to the default and is not
  // clamped. A clamped 500 would have returned the member's 32 runs (30 finished, one running, one
  // queued), not 25.
  for (const char* q : {"?limit=abc", "?limit=500", "?limit=0", "?limit="}) EXPECT_EQ(ids(member, q).size(), 25u) << q;
  EXPECT_EQ(ids(member, "?limit=100").size(), 32u);  // the member's own only
  EXPECT_EQ(ids(member, "?limit=2"), (std::vector<std::string>{queued, running}));
  // The member's 32, the run without an actor and the admin's own.
  EXPECT_EQ(ids(boss, "?limit=100").size(), 34u);  // everyone's, the actorless run included
  EXPECT_EQ(ids(admin_, "?limit=100").size(), 34u);
  EXPECT_EQ(ids(boss, "?limit=2"), (std::vector<std::string>{admins, orphan}));

  json view = json::parse(Call(member, "GET", "/automation/runs/?limit=1").body)["runs"][0];
  // Comparing the whole object also proves what is absent: this row has no args, query or error
  // message, and the view leaves those fields out.
  EXPECT_EQ(view.dump(), json({{"id", queued},
                               {"action", "enrich"},
                               {"label", "Enrich IOCs"},
                               {"trigger", "query"},
                               {"status", "queued"},
                               {"total_nodes", 1},
                               {"completed_nodes", 1},
                               {"failed_nodes", 0},
                               {"created_at", "2026-01-01T00:00:31Z"}})
                             .dump());

  auto dismiss = [&](const probe::Headers& h, const std::string& id) {
    return Call(h, "POST", "/automation/runs/" + id + "/dismiss/");
  };
  // The order matters. The second attempt on mine[29] needs the first to have happened, and the
  // member's failed attempt on orphan must come before the boss dismisses it. Someone else's run
  // and one that does not exist get the same 404, while 409 is for a run the caller owns that is
  // still going.
  struct Case {
    const probe::Headers* who;
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {&member, "nope", 400, "invalid run id"},
      {&member, running, 409, "run is still in flight \u2014 wait for it to finish"},
      {&member, admins, 404, "run not found"},
      {&member, orphan, 404, "run not found"},
      {&member, "6f1c1c1e-0000-4000-8000-00000000dead", 404, "run not found"},
      {&member, mine[29], 204, ""},
      {&member, mine[29], 204, ""},  // already dismissed: nothing changes
      {&boss, orphan, 204, ""},
  };
  for (const auto& tc : cases) {
    probe::Reply r = dismiss(*tc.who, tc.id);
    EXPECT_EQ(r.status, tc.status) << tc.id << ": " << r.body;
    if (!tc.error.empty()) { EXPECT_EQ(ErrorText(r), tc.error) << tc.id; }
  }
  EXPECT_EQ(ids(member, "?limit=100").size(), 31u);

  // Removes the member's 29 remaining finished runs and leaves the two in flight. The next two
  // lists show its reach: the member's runs are gone from the boss's view as well, but the admin's
  // run stays.
  ASSERT_EQ(Call(member, "POST", "/automation/runs/dismiss-all/").status, 204);
  EXPECT_EQ(ids(member, "?limit=100"), (std::vector<std::string>{queued, running}));
  EXPECT_EQ(ids(boss, "?limit=100"), (std::vector<std::string>{admins, queued, running}));
  // From an org admin the same call covers the whole org, so the admin's finished run goes too,
  // and only the queued and running ones are left.
  ASSERT_EQ(Call(boss, "POST", "/automation/runs/dismiss-all/").status, 204);
  EXPECT_EQ(ids(admin_, "?limit=100"), (std::vector<std::string>{queued, running}));
}

// The parameter is the backend name that SetUp passes to the server, so each test runs once on
// sqlite and once on postgres.
INSTANTIATE_TEST_SUITE_P(Backends, AutomationActionsE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
