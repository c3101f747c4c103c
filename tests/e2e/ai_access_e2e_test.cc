// The AI access routes through the binary on each database, against the fake
// model service on loopback: provider settings with their test, skill runs
// (dispatch, list, detail, live events, cancel, confirm, statistics), the
// skill catalog, the ATT&CK classification, and the MCP endpoint driven by
// the MCP SDK's own client and by hand.
#include "e2e_session.h"
#include "tavik/fake_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tavik::testing::FakeModel;
using tavik::testing::Gate;
using tavik::testing::Reply;
using namespace std::chrono_literals;

// Runs the AI routes of a real server process while a fake model service inside the test plays the
// tenant's provider. `Start` launches the server and signs in an administrator and a member,
// `PutProvider` points the tenant at the fake, and `Script` queues the model's answers, so it has
// to come before the request that uses them. Results are read from replies, from the requests the
// fake received and from the database. A `Gate` in a scripted answer holds a run until the test
// opens it, which makes live events testable without guessing at timing.
constexpr const char* kMember = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kMemberEmail = "analyst@example.com";
constexpr const char* kOtherTenant = "00000000-0000-4000-8000-0000000000b1";

// Wraps `content` as a chat completion. The content is a text, so a structured answer is JSON
// dumped once by the caller and escaped again here. The additional brace level around `message`
// makes `choices` an array with one object in it.
std::string Chat(const std::string& content) {
  return json{{"model", "gpt-5"}, {"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// Starts nothing by itself: each test calls `Start` first, because the server pointer, both header
// sets and the tenant id are empty until then.
class AIAccessE2E : public BackendTest {
 protected:
  // The fake model listens on loopback, which the server refuses to call unless the operator's
  // ranges admit it; /32 admits that single address. The argument lets a test leave the range out.
  void Start(bool admit_loopback = true) {
    std::vector<std::string> args = {"--test"};
    if (admit_loopback) args.insert(args.end(), {"--outbound-allow-cidrs", "127.0.0.1/32"});
    s_ = std::make_unique<BackendServer>(GetParam(), args);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
    tenant_ = s_->Sql("SELECT user_tenant FROM users WHERE email = 'ops@example.com'");
    // 36 is the length of a UUID in text form. An empty result or several rows would fail here,
    // before the value is built into later SQL.
    ASSERT_EQ(tenant_.size(), 36u) << tenant_;
    AddOperator(*s_, kMember, kMemberEmail);
    member_ = SignIn(*s_, kMemberEmail);
  }
  // Adds the version prefix to the path. The cases given to `Expect` do not pass through here and
  // spell the full path out.
  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // Makes the fake the tenant's provider. Later checks look for the key given here in the fake's
  // request headers and make sure that it is absent from replies.
  void PutProvider() {
    probe::Reply r = Call(admin_, "PUT", "/tenant/provider-config",
                          json{{"provider", "openai"}, {"api_key", "sk-test"}, {"base_url", model_.Base()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Creates a graph node as the administrator and returns its id, or an empty text if the reply
  // object has none.
  std::string Node(const json& body) {
    probe::Reply r = Call(admin_, "POST", "/graph/nodes", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // A bearer token of an API key of the administrator with `scopes`.
  probe::Headers Key(const json& scopes) {
    // Works in two steps: the administrator creates the key, then its id and secret are exchanged
    // for an access token. The exchange carries no session, so the key alone has to be enough for
    // it.
    probe::Reply created = Call(admin_, "POST", "/auth/api-keys/", json{{"name", "mcp"}, {"scopes", scopes}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    json key = json::parse(created.body, nullptr, false);
    probe::Reply tok = Call({{"Content-Type", "application/json"}}, "POST", "/auth/token/",
                            json{{"grant_type", "client_credentials"},
                                 {"client_id", key.value("key_id", "")},
                                 {"client_secret", key.value("secret", "")}}
                                .dump());
    EXPECT_EQ(tok.status, 200) << tok.body;
    // The authorization pair has to stay first: the SDK tests take the bare token with
    // `front().second.substr(7)`, 7 being the length of `Bearer ` with its space.
    return {{"Authorization", "Bearer " + json::parse(tok.body, nullptr, false).value("access_token", "")},
            {"Content-Type", "application/json"}};
  }
  // The model links two nodes, then answers.
  void ScriptLink(const std::string& from, const std::string& to, std::shared_ptr<Gate> hold = nullptr) {
    // Prepares two model turns for one run: a `link_evidence` tool call, then the closing answer.
    // The arguments travel as JSON text inside the JSON message, hence the inner `dump`.
    const json args = {{"from_id", from}, {"to_id", to}, {"edge_type", "forms"}};
    const json call = {{"choices", {{{"message", {{"content", ""}, {"tool_calls", {{{"id", "c1"}, {"type", "function"},
        {"function", {{"name", "link_evidence"}, {"arguments", args.dump()}}}}}}}}}}}};
    Reply first = Reply::Json(call.dump());
    // The gate sits on the first turn, so a held run stops before the tool call that stages the
    // edge.
    first.pieces.front().gate = std::move(hold);
    // The closing answer lists no links. The edge that a test finds staged therefore comes from
    // the tool call and not from this text.
    model_.Script({first, Reply::Json(Chat(json{{"links", json::array()}, {"summary", "linked"}}.dump()))});
  }
  // Polls the detail route until the run has ended, whether as done, blocked or cancelled. If that
  // takes too long, the expectation fails and prints the last reply, which is also what the caller
  // gets back.
  json WaitRun(const std::string& id) {
    json run;
    EXPECT_TRUE(Eventually([&] {
      run = json::parse(Call(admin_, "GET", "/runs/" + id).body, nullptr, false);
      // A reply that is not JSON parses to a discarded value, and indexing that would throw. It
      // counts as not finished, and polling goes on.
      const std::string st = run.is_object() ? run["run"].value("Status", "") : "";
      return st == "done" || st == "blocked" || st == "cancelled";
    })) << run.dump();
    return run;
  }
  // 202 means the run has been accepted, not that it has ended. A caller that needs the outcome
  // follows with `WaitRun` or reads the event stream.
  std::string Dispatch(const std::string& skill, const json& input, const probe::Headers& as) {
    probe::Reply r = Call(as, "POST", "/skills/" + skill + "/run", input.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return json::parse(r.body, nullptr, false).value("run_id", "");
  }
  // A member of the tenant who may read the graph and not write it.
  probe::Headers Reader() {
    // The explicit `org_read` assignment is what limits this user; `kMember` has no assignment and
    // may write. The row copies its times and tenant from the user, so no literals of either
    // database are needed. The ids are fixed, so a test calls this once.
    const std::string id = "00000000-0000-4000-8000-0000000000a2";
    AddOperator(*s_, id, "reader@example.com");
    s_->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, "
            "permission, role_assignment_user) SELECT '10000000-0000-4000-8000-0000000000a2', created_at, updated_at, "
            "tlp, archived, 'org_read', user_tenant, 'r', id FROM users WHERE id = '" + id + "'");
    return SignIn(*s_, "reader@example.com");
  }
  // Adds a second tenant so that a test can move a row out of the caller's reach. The times are
  // copied from the tenant that already exists.
  void OtherTenant() {
    s_->Sql(std::string("INSERT INTO tenants (id, created_at, updated_at, name) SELECT '") + kOtherTenant +
            "', created_at, updated_at, 'Elsewhere' FROM tenants WHERE id = '" + tenant_ + "'");
  }

  // Declared ahead of the server on purpose of lifetime: members are destroyed in reverse order,
  // so the server process goes first, while the model service it may still be calling is there.
  FakeModel model_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_, member_;
  std::string tenant_;
};

TEST_P(AIAccessE2E, ProviderSettingsAreSealedTestedAndGuarded) {
  Start();
  // The state before anything is configured: reading gives 404 and testing gives 412. Provider
  // names are matched with their case, so `Anthropic` is refused although `anthropic` is allowed.
  Expect(*s_, admin_,
         {{"GET", "/api/v1/tenant/provider-config", "", 404, "no provider configured"},
          {"PUT", "/api/v1/tenant/provider-config", "", 400, "invalid body"},
          {"PUT", "/api/v1/tenant/provider-config", R"({"provider":"openai","note":1})", 400, "invalid body"},
          {"PUT", "/api/v1/tenant/provider-config", R"({"provider":"Anthropic","api_key":"k"})", 400, "invalid provider"},
          {"POST", "/api/v1/tenant/provider-config/test", "", 412, "tavikadapter: tenant " + tenant_ +
                                                                 " has no provider configured"}});
  probe::Reply bad = Call(admin_, "PUT", "/tenant/provider-config", R"({"provider":"Anthropic"})");
  EXPECT_EQ(json::parse(bad.body)["allowed_provider"], (json{"anthropic", "openai", "google", "nq"}));
  // The first PUT without a key cannot store the required key.
  EXPECT_EQ(Call(admin_, "PUT", "/tenant/provider-config", R"({"provider":"openai"})").status, 500);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM provider_configs"), "0");

  PutProvider();
  // `rfind` with position 0 matches at the start of the text only. The column has to begin with
  // the mark of the sealed form, not with the key as it was sent.
  const std::string sealed = s_->Sql("SELECT api_key FROM provider_configs");
  EXPECT_EQ(sealed.rfind("nqenc:v1:", 0), 0u) << sealed;
  probe::Reply keep = Call(admin_, "PUT", "/tenant/provider-config",
                           json{{"provider", "openai"}, {"api_key", ""}, {"base_url", model_.Base()}}.dump());
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(s_->Sql("SELECT api_key FROM provider_configs"), sealed) << "an empty key keeps the stored one";
  ordered_json got = ordered_json::parse(keep.body);
  // `last_test_at` is not among the keys yet; it shows up once a test has succeeded, further down.
  EXPECT_EQ(KeyOrder(got), (std::vector<std::string>{"id", "provider", "api_key_set", "base_url", "model_map", "last_test_ok"}));
  EXPECT_EQ(got["api_key_set"], true);
  // The request sent no model map, so these four entries are the defaults for this provider.
  EXPECT_EQ(got["model_map"], (ordered_json{{"balanced", "gpt-5"}, {"best", "gpt-5"}, {"fast", "gpt-5-mini"}, {"vision", "gpt-5"}}));
  // Neither the key nor its sealed form may go back to the browser; `api_key_set` is all that a
  // reader learns.
  EXPECT_EQ(keep.body.find("sk-test"), std::string::npos);
  EXPECT_EQ(keep.body.find("nqenc"), std::string::npos);

  // The test: one small chat with the tenant's key, at its base address.
  model_.Script({Reply::Json(Chat(R"({"pong":"pong"})"))});
  probe::Reply ok = Call(admin_, "POST", "/tenant/provider-config/test");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(KeyOrder(ok), (std::vector<std::string>{"ok", "latency_ms", "model"}));
  EXPECT_EQ(json::parse(ok.body)["model"], "gpt-5");
  ASSERT_FALSE(model_.Requests().empty());
  // The fake's last request carries the key in its original form, so the stored value was opened
  // again for the call.
  EXPECT_EQ(model_.Requests().back().headers.at("authorization"), "Bearer sk-test");
  EXPECT_NE(model_.Requests().back().body.find("Reply with the single word 'pong'."), std::string::npos);
  json after = json::parse(Call(admin_, "GET", "/tenant/provider-config").body);
  EXPECT_EQ(after["last_test_ok"], true);
  // Ten characters of date, the `T`, eight of time and the `Z` make 20; fractions of a second
  // would make it longer.
  EXPECT_EQ(after["last_test_at"].get<std::string>().size(), 20u) << after.dump();  // whole seconds, "Z"

  // A refused key: 502 with the latency, and the earlier success stays.
  model_.Script({Reply::Json(R"({"error":{"message":"bad key"}})", 401)});
  // The provider's own 401 reaches the caller as a 502 with 401 in the error text, so it cannot be
  // taken for a failure of the caller's session.
  probe::Reply refused = Call(admin_, "POST", "/tenant/provider-config/test");
  EXPECT_EQ(refused.status, 502) << refused.body;
  json rj = json::parse(refused.body);
  EXPECT_EQ(rj["ok"], false);
  EXPECT_TRUE(rj.contains("latency_ms"));
  EXPECT_NE(rj.value("error", "").find("401"), std::string::npos) << refused.body;
  EXPECT_EQ(json::parse(Call(admin_, "GET", "/tenant/provider-config").body)["last_test_ok"], true);

  // Members who are no organisation administrators reach none of it.
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tenant/provider-config"}, {"PUT", "/tenant/provider-config"},
           {"POST", "/tenant/provider-config/test"}, {"POST", "/tenant/ai-provider/notify-admins"}}) {
    // The same empty object goes to each route, and the answer is the same 403, so the role is
    // checked before the body is looked at.
    probe::Reply r = Call(member_, m, p, "{}");
    EXPECT_EQ(r.status, 403) << m << " " << p;
    EXPECT_EQ(ErrorText(r), "org admin role required");
  }
  EXPECT_NE(s_->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial'"), "0");

  // Notify: one audit row per other administrator.
  EXPECT_EQ(Call(admin_, "POST", "/tenant/ai-provider/notify-admins").body, R"({"notified":0})");
  // The caller is not counted, which is why the first call reported 0 with a lone administrator.
  // Promoting the member makes it 1.
  s_->Sql(std::string("UPDATE users SET org_role = 'org_admin' WHERE id = '") + kMember + "'");
  EXPECT_EQ(Call(admin_, "POST", "/tenant/ai-provider/notify-admins").body, R"({"notified":1})");
  EXPECT_EQ(s_->Sql("SELECT payload FROM audit_logs WHERE action = 'ai_provider_request'"),
            R"({"requested_by":"ops@example.com","recipient":"analyst@example.com"})");

  // Deleting is repeatable: the second call finds nothing to remove and still answers 204, while
  // reading turns to 404.
  EXPECT_EQ(Call(admin_, "DELETE", "/tenant/provider-config").status, 204);
  EXPECT_EQ(Call(admin_, "DELETE", "/tenant/provider-config").status, 204);
  EXPECT_EQ(Call(admin_, "GET", "/tenant/provider-config").status, 404);
}

// Without the operator's ranges, a tenant's loopback base address is refused
// before any connection.
TEST_P(AIAccessE2E, ALoopbackBaseAddressIsRefusedWithoutTheOperatorsRanges) {
  Start(false);
  // Storing the address succeeds even though it lies outside the permitted ranges. The refusal
  // comes when the server is about to connect.
  PutProvider();
  // An answer that would make the test succeed is ready, so a connection that got through would
  // show as a 200 and not as some other failure.
  model_.Script({Reply::Json(Chat(R"({"pong":"pong"})"))});
  probe::Reply r = Call(admin_, "POST", "/tenant/provider-config/test");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(model_.Requests().empty()) << "nothing reached the model service";
}

TEST_P(AIAccessE2E, RunsAreDispatchedFollowedConfirmedAndCounted) {
  Start();
  const std::string from = Node({{"type_name", "nbi"}, {"properties", {{"value", "bad.example"}, {"indicator_type", "domain"}}}});
  const std::string to = Node({{"type_name", "cluster"}, {"properties", {{"name", "Harbour Fox"}}}});
  // Without a provider the request stops before a run is recorded, as the count of 0 rows below
  // confirms. The escaped bytes in the expected text are an arrow in UTF-8.
  probe::Reply none = Call(admin_, "POST", "/skills/auto-link/run", "{}");
  EXPECT_EQ(none.status, 412) << none.body;
  EXPECT_EQ(ErrorText(none), "configure your provider in Settings \xE2\x86\x92 AI Provider");
  EXPECT_NE(json::parse(none.body).value("detail", "").find("has no provider configured"), std::string::npos);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM runs"), "0");
  PutProvider();
  EXPECT_EQ(Call(admin_, "POST", "/skills/no-such-skill/run", "").status, 404);

  // A run held on the model: its live events to the end.
  auto hold = std::make_shared<Gate>();
  // The script has to be in place before the dispatch, because the run may ask the model as soon
  // as it is accepted.
  ScriptLink(from, to, hold);
  const std::string id = Dispatch("auto-link", {{"node_ids", {from}}}, admin_);
  // The session header comes first in the set that `SignIn` returns. The request below is written
  // by hand and needs the bare value.
  const std::string sid = admin_.front().second;
  // `Call` returns a complete reply, but this test has to act while the reply is still open, so it
  // works on a socket of its own.
  int fd = probe::Connect(s_->port(), 200ms);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/v1/runs/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: " + sid + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Waits for the opening comment line of the stream before the gate is opened. The reader is then
  // attached when the run goes on, and the tool call and the finish arrive as live events.
  std::string head = probe::ReadUntil(fd, ": connected\n\n", 10s);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos) << head;
  hold->Open();
  // A chunk of size 0 closes the body, so the server has to end the stream by itself once the run
  // is over.
  std::string rest = probe::ReadUntil(fd, "0\r\n\r\n", 20s);  // the chunked body's end
  ::close(fd);
  // The first read can stop inside a chunk, after the greeting but before that chunk's line end.
  // Both parts are therefore joined before decoding; the 4 skips the blank line that ends the
  // headers.
  const std::string body = probe::DecodeChunked(head.substr(head.find("\r\n\r\n") + 4) + rest);
  EXPECT_NE(body.find("event: tool_call\ndata: {"), std::string::npos) << body;
  EXPECT_NE(body.find("event: run_finished\ndata: {\"kind\":\"run_finished\",\"run_id\":\"" + id), std::string::npos) << body;
  // An event is complete only with the blank line after it, so the body must not stop halfway
  // through the last one.
  EXPECT_EQ(body.substr(body.size() - 2), "\n\n") << body;

  // The detail: the toolkit's records under their own names.
  probe::Reply detail = Call(member_, "GET", "/runs/" + id);
  // Read as the plain member: the detail is open to the tenant's members, whereas the list and the
  // statistics further down are not.
  ASSERT_EQ(detail.status, 200) << detail.body;
  ordered_json d = ordered_json::parse(detail.body);
  EXPECT_EQ(KeyOrder(d), (std::vector<std::string>{"run", "steps", "tool_calls", "confirmed", "graph_query", "pending_writes"}));
  EXPECT_EQ(KeyOrder(d["run"]), (std::vector<std::string>{"ID", "TenantID", "UserID", "SkillName", "SkillVersion", "Status",
      "Provider", "Input", "Output", "Error", "CreatedAt", "StartedAt", "FinishedAt", "LatencyMS", "PromptTokens",
      "OutputTokens", "TotalTokens", "UsageEstimated"}));
  // No `WaitRun` is needed, because the stream has ended with `run_finished` and the stored status
  // has to agree by then.
  EXPECT_EQ(d["run"]["Status"], "done");
  EXPECT_EQ(d["run"]["Input"], (ordered_json{{"node_ids", {from}}}));
  EXPECT_EQ(d["tool_calls"][0]["ToolName"], "link_evidence");
  EXPECT_EQ(d["confirmed"], false);
  EXPECT_EQ(d["graph_query"], "");
  // The model's tool call has written nothing to the graph so far. It waits here as a single
  // pending write until somebody confirms the run.
  ASSERT_EQ(d["pending_writes"].size(), 1u) << detail.body;

  // Confirm: the body's rules, the write right (the graph's own: a read-only
  // member may not, a member with no graph assignment may), then the staged
  // edge, once.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/runs/" + id + "/confirm", "", 400, "invalid body"},
          {"POST", "/api/v1/runs/" + id + "/confirm", R"({"note":"x"})", 400, "invalid body"},
          {"POST", "/api/v1/runs/not-a-uuid/confirm", "{}", 400, "invalid run id"}});
  // This refusal and the three before it must not use up the confirmation, since the member's
  // valid one comes next and has to succeed.
  Expect(*s_, Reader(), {{"POST", "/api/v1/runs/" + id + "/confirm", "{}", 403, "graph write permission required"}});
  // Mixes what is accepted and what is not: `md5` becomes a node, `asn` is not a supported kind
  // and lands in `skipped`, a null list counts as none, and an empty `tlp` turns into `white` on
  // the new node.
  probe::Reply confirmed = Call(member_, "POST", "/runs/" + id + "/confirm",
                                R"({"indicators":[{"type":"md5","value":"d41d8cd98f00b204e9800998ecf8427e"},)"
                                R"({"type":"asn","value":"AS1"}],"clusters":null,"evidence":{"tlp":""}})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  json cj = json::parse(confirmed.body);
  EXPECT_EQ(cj["created"].size(), 1u) << confirmed.body;
  EXPECT_EQ(cj["skipped"][0]["kind"], "indicator/asn");
  // The body names no edge. This one comes from the run's pending writes, which are applied
  // together with the indicators.
  EXPECT_EQ(cj["edges"].size(), 1u) << "the staged edge";
  EXPECT_FALSE(cj.contains("graph_query"));
  EXPECT_EQ(s_->Sql("SELECT tlp FROM graph_nodes WHERE type_name = 'hbi'"), "white");
  // A run can be confirmed once. The repeat gets 409 with a code of its own, so the staged edge
  // cannot be written a second time.
  probe::Reply again = Call(admin_, "POST", "/runs/" + id + "/confirm", "{}");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(json::parse(again.body)["code"], "already_confirmed");
  EXPECT_EQ(json::parse(Call(admin_, "GET", "/runs/" + id).body)["confirmed"], true);
  // Cancelling a run that has ended is no error; the reply says that there was nothing left to
  // stop.
  EXPECT_EQ(Call(admin_, "POST", "/runs/" + id + "/cancel").body, R"({"cancelled":false,"already_terminal":true})");

  // A run with nothing staged: an empty confirmation writes nothing and leaves it open.
  model_.Script({Reply::Json(Chat(json{{"links", json::array()}, {"summary", "none"}}.dump()))});
  // The model answers at once without a tool call, so this run ends with no pending writes.
  const std::string quiet = Dispatch("auto-link", {{"node_ids", {from}}}, admin_);
  WaitRun(quiet);
  // The lists are null here and not empty arrays, and the text is compared as it stands. Since
  // nothing was written, the run does not count as confirmed.
  EXPECT_EQ(Call(admin_, "POST", "/runs/" + quiet + "/confirm", "{}").body,
            R"({"created":null,"skipped":null,"edges":null})");
  EXPECT_EQ(json::parse(Call(admin_, "GET", "/runs/" + quiet).body)["confirmed"], false);

  // Another tenant's run is not found on every run route.
  OtherTenant();
  // Moves a run that the administrator could read a moment ago to the other tenant. Its routes
  // must now answer as for an unknown run, so an outsider cannot tell that the id exists.
  s_->Sql("UPDATE runs SET run_tenant = '" + std::string(kOtherTenant) + "' WHERE id = '" + quiet + "'");
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"GET", "/events"}, {"POST", "/cancel"}, {"POST", "/confirm"}}) {
    probe::Reply r = Call(admin_, m, "/runs/" + quiet + p, "{}");
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(ErrorText(r), "run not found") << p;
  }
  Expect(*s_, admin_, {{"GET", "/api/v1/runs/not-a-uuid", "", 400, "invalid run id"},
                       {"POST", "/api/v1/runs/not-a-uuid/cancel", "", 400, "invalid run id"}});
  // The event route differs from the two above: an id that is no UUID gets 404 there, not 400.
  EXPECT_EQ(Call(admin_, "GET", "/runs/not-a-uuid/events").status, 404);

  // The list and the statistics are the administrators'.
  Expect(*s_, member_, {{"GET", "/api/v1/runs", "", 403, "org admin role required"},
                        {"GET", "/api/v1/runs/stats", "", 403, "org admin role required"}});
  // A second run is planted with known figures: 5 + 7 = 12 tokens, no latency and another
  // provider. It takes its times and tenant from the real run.
  s_->Sql("INSERT INTO runs (id, created_at, updated_at, tlp, archived, skill_name, skill_version, run_status, provider, "
          "latency_ms, prompt_tokens, output_tokens, total_tokens, usage_estimated, run_tenant) SELECT "
          "'00000000-0000-4000-8000-0000000000c1', created_at, updated_at, tlp, archived, 'draft-insight', '1', 'done', "
          "'anthropic', 0, 5, 7, 12, false, run_tenant FROM runs WHERE id = '" + id + "'");
  // Ten days back puts the planted run outside the windows of 24 hours and 7 days but inside the
  // one of 30 days. SQLite gets the time as ISO text, PostgreSQL by date arithmetic.
  s_->Sql(GetParam() == "postgres"
              ? "UPDATE runs SET created_at = now() - interval '10 days' WHERE id = '00000000-0000-4000-8000-0000000000c1'"
              : "UPDATE runs SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 days') WHERE id = "
                "'00000000-0000-4000-8000-0000000000c1'");
  // Both values are out of range: 1000 is cut to 500 and -5 becomes 0. A limit of 0, tried below,
  // gives the default 50 instead.
  probe::Reply list = Call(admin_, "GET", "/runs?limit=1000&offset=-5");
  ASSERT_EQ(list.status, 200) << list.body;
  ordered_json lj = ordered_json::parse(list.body);
  // Three runs are stored, but the one moved to the other tenant must not be counted.
  EXPECT_EQ(lj["total"], 2);
  EXPECT_EQ(lj["limit"], 500);
  EXPECT_EQ(lj["offset"], 0);
  EXPECT_EQ(lj["rows"][0]["id"], id);
  // The planted run is older and so comes second. Its latency is 0 and its estimate flag false,
  // and both keys still have to be there.
  EXPECT_EQ(KeyOrder(lj["rows"][1]), (std::vector<std::string>{"id", "skill_name", "skill_version", "status", "provider",
      "created_at", "latency_ms", "prompt_tokens", "output_tokens", "total_tokens", "usage_estimated"}));
  EXPECT_EQ(ordered_json::parse(Call(admin_, "GET", "/runs?limit=0").body)["limit"], 50);
  // The real run alone falls within 24 hours, both fall within 30 days, and the token totals
  // differ by exactly the planted 12.
  json st = json::parse(Call(admin_, "GET", "/runs/stats").body);
  EXPECT_EQ(st["window_24h"]["runs"], 1) << st.dump();
  EXPECT_EQ(st["window_30d"]["runs"], 2) << st.dump();
  EXPECT_EQ(st["window_30d"]["total_tokens"].get<int64_t>(), st["window_24h"]["total_tokens"].get<int64_t>() + 12);
  // The planted `anthropic` run is too old for seven days, which leaves one provider in this
  // table.
  ASSERT_EQ(st["by_provider_7d"].size(), 1u) << st.dump();
  EXPECT_EQ(st["by_provider_7d"][0]["provider"], "openai");
}

TEST_P(AIAccessE2E, RunEventStreamsAreBoundedPerTenant) {
  Start();
  PutProvider();
  model_.Script({Reply::Json(Chat(json{{"links", json::array()}, {"summary", "none"}}.dump()))});
  const std::string id = Dispatch("auto-link", {{"node_ids", json::array()}}, admin_);
  // The run is over before the streams open. They still have to hold their slots, or the request
  // after the twentieth would not be refused.
  WaitRun(id);
  const std::string req = "GET /api/v1/runs/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: " +
                          admin_.front().second + "\r\n\r\n";
  std::vector<int> open;
  // Fills the limit of 20. Waiting for the greeting on each socket makes sure that its slot is
  // taken before the next one asks.
  for (int i = 0; i < 20; ++i) {
    int fd = probe::Connect(s_->port(), 200ms);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_NE(probe::ReadUntil(fd, ": connected\n\n", 10s).find(": connected"), std::string::npos);
    open.push_back(fd);
  }
  // The 21st stream of the tenant is turned away with an ordinary reply, so `Call` can be used
  // here.
  probe::Reply r = Call(admin_, "GET", "/runs/" + id + "/events");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ErrorText(r), "too many open run streams");
  ::close(open.back());
  // The descriptor is taken off the list so that the last loop does not close it again; the number
  // may belong to another socket by then.
  open.pop_back();
  int fd = -1;
  // The server notices a closed connection with some delay, hence the retries. Each attempt first
  // closes the socket of the one before, so the attempts do not pile up open connections
  // themselves.
  EXPECT_TRUE(Eventually([&] {  // the closed stream's slot comes back
    if (fd >= 0) ::close(fd);
    fd = probe::Connect(s_->port(), 200ms);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // A refused attempt does not contain the greeting. The shorter wait of 2 seconds lets it give
    // up soon and try again.
    return probe::ReadUntil(fd, ": connected\n\n", 2s).find(": connected") != std::string::npos;
  }));
  if (fd >= 0) ::close(fd);
  for (int f : open) ::close(f);
}

TEST_P(AIAccessE2E, TheCatalogOverlaysSkillsAndKeepsPolicies) {
  Start();
  json list = json::parse(Call(admin_, "GET", "/tenant/skills").body);
  // Seven skills come with the system and none has been altered yet. The same number is expected
  // after the overlay is made.
  ASSERT_EQ(list.size(), 7u) << list.dump();
  for (const auto& row : list) EXPECT_EQ(row["has_overlay"], false) << row.dump();
  probe::Reply sys = Call(admin_, "GET", "/tenant/skills/auto-link");
  ASSERT_EQ(sys.status, 200) << sys.body;
  EXPECT_NE(json::parse(sys.body).value("frontmatter_yaml", "").find("name: auto-link"), std::string::npos) << sys.body;

  // Catalog names are matched with their case, so `Auto-Link` is not found, unlike in the policies
  // below. A body of one space counts as missing, and the name in the front matter has to equal
  // the one in the URL.
  Expect(*s_, admin_,
         {{"GET", "/api/v1/tenant/skills/Auto-Link", "", 404, "skill not found"},
          {"PUT", "/api/v1/tenant/skills/fresh", R"({"body_markdown":"x"})", 400,
           "no system or tenant skill named fresh \xE2\x80\x94 supply whole_markdown to author a fresh skill"},
          {"PUT", "/api/v1/tenant/skills/fresh", R"({"body_markdown":" "})", 400, "body_markdown or whole_markdown is required"},
          {"PUT", "/api/v1/tenant/skills/fresh", R"({"whole_markdown":"---\nname: other\ndescription: d\n---\nb"})", 400,
           "frontmatter name does not match URL: body says other, URL says fresh"},
          {"DELETE", "/api/v1/tenant/skills/auto-link", "", 404, "no tenant overlay to delete"},
          {"PUT", "/api/v1/tenant/skills/nothing/policy", R"({"auto_approve_writes":true})", 404, "no such skill"}});
  // A front matter past its bounds is refused before the YAML reader sees it.
  std::string aliases = "---\nname: fresh\ndescription: d\na: &x 1\n";
  // Adds `k0` to `k199`, two hundred references to one anchor. The text stays short, but a reader
  // that follows aliases has to handle each of them.
  for (int i = 0; i < 200; ++i) aliases += "k" + std::to_string(i) + ": *x\n";
  probe::Reply bomb = Call(admin_, "PUT", "/tenant/skills/fresh", json{{"whole_markdown", aliases + "---\nbody"}}.dump());
  EXPECT_EQ(bomb.status, 400);
  // Checks the prefix alone; the reason that the parser gives after it is left open.
  EXPECT_EQ(ErrorText(bomb).rfind("skill parse failed: ", 0), 0u) << bomb.body;

  // The overlay by its body alone keeps the reduced front matter.
  probe::Reply put = Call(admin_, "PUT", "/tenant/skills/auto-link", R"({"body_markdown":"Link carefully."})");
  ASSERT_EQ(put.status, 200) << put.body;
  json overlay = json::parse(put.body);
  EXPECT_EQ(overlay["source"], "tenant");
  EXPECT_EQ(overlay["has_overlay"], true);
  EXPECT_EQ(overlay["body_markdown"], "Link carefully.");
  const std::string yaml = overlay["frontmatter_yaml"];
  // Reduced means that `input_schema` is dropped from the overlay's front matter while settings
  // such as `model_class` are kept.
  EXPECT_EQ(yaml.find("input_schema"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("model_class"), std::string::npos) << yaml;
  // A second PUT changes the overlay in place: the id stays the same, so the tenant does not
  // collect one row per edit.
  EXPECT_EQ(json::parse(Call(admin_, "PUT", "/tenant/skills/auto-link", R"({"body_markdown":"Again."})").body)["id"],
            overlay["id"]);
  list = json::parse(Call(admin_, "GET", "/tenant/skills").body);
  // Still seven, because the overlay takes the place of the system skill in the list and is not
  // shown beside it.
  ASSERT_EQ(list.size(), 7u);
  int overlays = 0;
  for (const auto& row : list) overlays += row["has_overlay"].get<bool>() ? 1 : 0;
  EXPECT_EQ(overlays, 1);
  // Deleting the overlay brings the system version back, so the skill can still be read
  // afterwards.
  EXPECT_EQ(Call(admin_, "DELETE", "/tenant/skills/auto-link").status, 204);
  EXPECT_EQ(json::parse(Call(admin_, "GET", "/tenant/skills/auto-link").body)["has_overlay"], false);

  // Policies match names without regard to case and keep the first spelling.
  EXPECT_EQ(Call(admin_, "GET", "/tenant/skills/Auto-Link/policy").body,
            R"({"skill_name":"Auto-Link","auto_approve_writes":false})");
  EXPECT_EQ(Call(admin_, "PUT", "/tenant/skills/Auto-Link/policy", R"({"auto_approve_writes":true})").body,
            R"({"skill_name":"Auto-Link","auto_approve_writes":true})");
  EXPECT_EQ(Call(admin_, "PUT", "/tenant/skills/auto-link/policy", R"({"auto_approve_writes":false})").body,
            R"({"skill_name":"Auto-Link","auto_approve_writes":false})");
  // Both spellings went to one row. The replies show the first spelling, whereas the audit texts
  // below keep the one used in each request.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM skill_policies"), "1");
  EXPECT_EQ(s_->Sql("SELECT payload FROM audit_logs WHERE resource_type = 'SkillPolicy' ORDER BY created_at"),
            "auto_approve_writes=true for skill Auto-Link\nauto_approve_writes=false for skill auto-link");

  // Every catalog route is the organisation administrators'.
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tenant/skills"}, {"GET", "/tenant/skills/auto-link"}, {"PUT", "/tenant/skills/auto-link"},
           {"DELETE", "/tenant/skills/auto-link"}, {"GET", "/tenant/skills/auto-link/policy"}}) {
    EXPECT_EQ(ErrorText(Call(member_, m, p, "{}")), "org admin role required") << m << " " << p;
  }
  // An API key carries no role of its own: a read-only key's reads meet the
  // administrators' guard, and its writes the scope guard before it.
  probe::Headers read = Key({"graph:read"});
  EXPECT_EQ(ErrorText(Call(read, "GET", "/tenant/skills")), "org admin role required");
  EXPECT_EQ(ErrorText(Call(read, "DELETE", "/tenant/skills/auto-link")), "missing required scope: graph:write");
}

TEST_P(AIAccessE2E, TechniquesAreClassifiedAndAppliedOnceTheSchemaIsActive) {
  Start();
  // Despite its name this is the id of an `nbi` node. It serves as a valid source for the refused
  // call below; the real group node is made later as `actor`.
  const std::string group = Node({{"type_name", "nbi"}, {"properties", {{"value", "evil.example"}, {"indicator_type", "domain"}}}});
  // The cases show the order of the checks in the apply route. An empty proposal list is reported
  // although the source id is bad too, then the bad source id, and the inactive schema comes last.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/ttp/classify", R"({"text":""})", 400, "text is required"},
          {"POST", "/api/v1/ttp/classify", R"({"text":"x"})", 412,
           "no AI provider configured \xE2\x80\x94 set one in Settings \xE2\x86\x92 AI Provider"},
          {"POST", "/api/v1/ttp/apply", R"({"source_node_id":"x","proposals":[]})", 400, "at least one proposal is required"},
          {"POST", "/api/v1/ttp/apply", R"({"source_node_id":"x","proposals":[{"technique_id":"T1059"}]})", 400,
           "valid source_node_id is required"},
          {"POST", "/api/v1/ttp/apply", R"({"source_node_id":")" + group + R"(","proposals":[{"technique_id":"T1059"}]})",
           400, "MITRE ATT&CK schema is not active \xE2\x80\x94 adopt it under Graph Schema before applying techniques"}});
  // The apply calls refused above must not have left a technique node behind.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'technique'"), "0");
  PutProvider();

  // The model's answer cleaned: normalised ids, one per id, clamped and ranked.
  const json answer = {{"techniques",
                        {{{"technique_id", " t1059.001 "}, {"name", "PowerShell"}, {"confidence", 0.7}, {"evidence", "a"}},
                         {{"technique_id", "T1059.001"}, {"name", "PowerShell 2"}, {"confidence", 0.7}, {"evidence", "b"}},
                         {{"technique_id", "T1059"}, {"name", "Interpreter"}, {"confidence", 1.7}, {"evidence", "c"}},
                         {{"technique_id", "T1566"}, {"name", "Phishing"}, {"confidence", -0.2}, {"evidence", "d"}},
                         {{"technique_id", "T1000"}, {"name", "Zero"}, {"confidence", 0}, {"evidence", "e"}},
                         {{"technique_id", "T1059.1"}, {"name", "bad"}, {"confidence", 0.9}, {"evidence", "f"}},
                         {{"technique_id", "TA0001"}, {"name", "tactic"}, {"confidence", 0.9}, {"evidence", "g"}}}}};
  // Seven techniques go in and four come out. ` t1059.001 ` is trimmed and put in capitals, which
  // makes it a duplicate of the next entry. `T1059.1` lacks the three digits of a sub-technique
  // and `TA0001` is a tactic, so both are dropped.
  model_.Script({Reply::Json(Chat(answer.dump()))});
  probe::Reply cl = Call(admin_, "POST", "/ttp/classify", R"({"text":"They ran PowerShell after a phishing mail."})");
  ASSERT_EQ(cl.status, 200) << cl.body;
  json cj = json::parse(cl.body);
  std::vector<std::string> ids;
  for (const auto& p : cj["proposals"]) ids.push_back(p["technique_id"]);
  // Highest confidence first: 1.7 is clamped to 1, then 0.7, then two at 0, as -0.2 is clamped up.
  // `T1000` precedes `T1566` although the model listed it later, so a tie goes by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"T1059", "T1059.001", "T1000", "T1566"}));
  EXPECT_EQ(cj["proposals"][0]["confidence"], 1);
  EXPECT_EQ(cj["proposals"][1]["name"], "PowerShell") << "the first of equal confidences stays";
  // Classifying works without the ATT&CK schema. This flag tells the caller that applying the
  // proposals would still be refused.
  EXPECT_EQ(cj["attack_schema_active"], false);
  // The chat reply itself is well formed and just its content is no JSON, so the failure arises
  // while the answer is read and not in the exchange with the provider.
  model_.Script({Reply::Json(Chat("not json"))});
  probe::Reply broken = Call(admin_, "POST", "/ttp/classify", R"({"text":"x"})");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(ErrorText(broken).rfind("classification failed: parsing classifier output: ", 0), 0u) << broken.body;

  // Adopt ATT&CK, then apply twice: the technique node is made once, an edge each time.
  const std::string attack = s_->Sql("SELECT id FROM community_graph_schemas WHERE name LIKE '%ATT&CK%'");
  // One id is expected. No match gives an empty text and two matches would give a longer one, and
  // either would make a wrong path below.
  ASSERT_EQ(attack.size(), 36u) << attack;
  // Three steps make the schema active, in this order: publish the community schema, adopt it as a
  // version of the tenant's own, then publish that version.
  ASSERT_EQ(Call(admin_, "POST", "/admin/graph/schemas/" + attack + "/publish/").status, 200);
  probe::Reply adopt = Call(admin_, "POST", "/graph/schema/versions/adopt-community",
                            json{{"community_schema_id", attack}}.dump());
  ASSERT_EQ(adopt.status, 201) << adopt.body;
  ASSERT_EQ(Call(admin_, "POST", "/graph/schema/versions/" + json::parse(adopt.body).value("id", "") + "/publish").status,
            200);
  const std::string actor =
      Node({{"type_name", "group"}, {"properties", {{"name", "Harbour Fox"}, {"external_id", "G0001"}}}});
  const std::string body = json{{"source_node_id", actor}, {"tlp", ""},
                                {"proposals", {{{"technique_id", "T1059"}, {"name", "Interpreter"}, {"confidence", 0.85}}}}}.dump();
  probe::Reply first = Call(admin_, "POST", "/ttp/apply", body);
  ASSERT_EQ(first.status, 200) << first.body;
  json fj = json::parse(first.body);
  EXPECT_EQ(fj["applied"][0]["technique_is_new"], true);
  // The caller changes but the tenant does not, so the member's call has to find the technique
  // node made by the administrator's.
  probe::Reply second = Call(member_, "POST", "/ttp/apply", body);  // no graph assignment: may write
  ASSERT_EQ(second.status, 200) << second.body;
  json sj = json::parse(second.body);
  EXPECT_EQ(sj["applied"][0]["technique_is_new"], false);
  EXPECT_EQ(sj["applied"][0]["technique_node_id"], fj["applied"][0]["technique_node_id"]);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE type_name = 'technique'"), "1");
  // The request sent an empty `tlp`, which is stored as `white`.
  EXPECT_EQ(s_->Sql("SELECT tlp FROM graph_nodes WHERE type_name = 'technique'"), "white");
  // The number 0.85 is stored as the word `high`. Two edges exist by now, one from each call with
  // the same confidence, so one row is enough to look at.
  EXPECT_EQ(s_->Sql("SELECT confidence FROM graph_edges WHERE type_name = 'uses' LIMIT 1"), "high");

  // A bad id stops the call; what came before it stays and is listed.
  probe::Reply partial = Call(admin_, "POST", "/ttp/apply",
      json{{"source_node_id", actor}, {"proposals", {{{"technique_id", "T1566"}, {"name", "Phishing"}, {"confidence", 0.5}},
                                                     {{"technique_id", "t1059"}, {"name", "x"}, {"confidence", 0.4999}}}}}.dump());
  // Applying does not tidy ids as classifying does, so the small `t` is an error here. The
  // proposals are handled one after the other: `T1566` was written before the bad one was reached,
  // and the reply has to say so.
  EXPECT_EQ(partial.status, 422) << partial.body;
  json pj = json::parse(partial.body);
  EXPECT_EQ(pj["error"], "invalid technique id \"t1059\"");
  ASSERT_EQ(pj["applied"].size(), 1u);
  EXPECT_EQ(pj["applied"][0]["technique_id"], "T1566");
  // The same body has succeeded twice, so the missing write right is what makes the difference.
  Expect(*s_, Reader(), {{"POST", "/api/v1/ttp/apply", body, 403, "graph write permission required"}});
}

// ---- MCP

// The SDK client's run of `steps` against the endpoint with `token`;
// `on_progress` runs as each progress notification arrives.
json SdkSession(uint16_t port, const std::string& token, const json& steps,
                const std::function<void()>& on_progress = {}) {
  // The address, token and steps stand in single quotes on a shell command line, so none of them
  // may contain one. Error output is merged into the same pipe and ends up in the failure text.
  const std::string cmd = "cd '" NQ_MCP_SDK_DIR "' && node client.mjs 'http://127.0.0.1:" + std::to_string(port) +
                          "/api/v1/mcp' '" + token + "' '" + steps.dump() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  // An empty value has size 0, so the caller's check on the number of results fails in turn.
  if (!p) return json();
  std::string all, line;
  std::array<char, 65536> buf{};
  while (std::fgets(buf.data(), buf.size(), p.get())) {
    // `fgets` returns at most one buffer at a time, so a long result line arrives in pieces. They
    // are gathered until the line end shows up, and only then is the line examined.
    line.append(buf.data());
    if (line.empty() || line.back() != '\n') continue;
    all += line;
    // The client's output is read line by line. A line starting with `progress ` runs the callback
    // while the client is still at work, and a line starting with `[` is the final result and ends
    // the loop. Other lines are kept for the failure message.
    if (line.rfind("progress ", 0) == 0 && on_progress) on_progress();
    else if (!line.empty() && line[0] == '[') return json::parse(line, nullptr, false);
    line.clear();
  }
  // Reached when the output ends without a result line, for instance because the client stopped
  // early. What it printed is shown.
  ADD_FAILURE() << "no result from the SDK client:\n" << all << line;
  return json();
}

TEST_P(AIAccessE2E, TheSdkClientListsCallsAndPrompts) {
  Start();
  PutProvider();
  // A skill's input schema shows in the list, the tenant's own row before the
  // system row.
  auto frontmatter = [](const json& input_schema) {
    // The front matter is written as JSON with the schema under `harness`. It contains no single
    // quote, so it fits into the SQL literals below.
    const std::string text =
        json{{"name", "nqql-copilot"}, {"description", "d"}, {"harness", {{"input_schema", input_schema}}}}.dump();
    std::string quoted;
    for (char ch : text) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    return quoted;
  };
  // The system row gets a schema without properties. The tenant's copy gets one with `q` further
  // down, so the schema in the tool list tells which of the two rows was used.
  s_->Sql("UPDATE skills SET frontmatter = '" + frontmatter({{"type", "object"}}) + "' WHERE name = 'nqql-copilot'");
  const std::string own = "00000000-0000-4000-8000-0000000000c7";
  // Copies the system skill into a row owned by the tenant. At this point the name still matches a
  // single row, so one copy is made.
  s_->Sql("INSERT INTO skills (id, created_at, updated_at, tlp, archived, name, version, body_markdown, frontmatter, "
          "source, skill_tenant) SELECT '" + own + "', created_at, updated_at, tlp, archived, name, version, "
          "body_markdown, frontmatter, 'tenant', '" + tenant_ + "' FROM skills WHERE name = 'nqql-copilot'");
  // Selected by id, because the name now matches the system row as well as the copy.
  s_->Sql("UPDATE skills SET frontmatter = '" +
          frontmatter({{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}) + "' WHERE id = '" + own +
          "'");
  Node({{"type_name", "nbi"}, {"properties", {{"value", "seen.example"}, {"indicator_type", "domain"}}}});
  const std::string token = Key({"graph:read", "graph:write"}).front().second.substr(7);
  auto hold = std::make_shared<Gate>();
  // The model's answer is held back until the callback below opens the gate. The skill call can
  // therefore not end before a progress notification has reached the client.
  Reply held = Reply::Json(Chat(json{{"links", json::array()}, {"summary", "none"}}.dump()));
  held.pieces.front().gate = hold;
  model_.Script({held});
  json out = SdkSession(s_->port(), token, json::array({
      {{"op", "listTools"}},
      {{"op", "callTool"}, {"name", "run_nqql_query"}, {"arguments", {{"query", "from nbi.value=\"seen.example\""}}}},
      {{"op", "callTool"}, {"name", "auto-link"}, {"arguments", {{"node_ids", json::array()}}}, {"progress", true}},
      {{"op", "callTool"}, {"name", "no-such-tool"}},
      {{"op", "listPrompts"}},
      {{"op", "getPrompt"}, {"name", "brief-cluster"}, {"arguments", {{"subject_id", "c1"}}}},
      {{"op", "getPrompt"}, {"name", "brief-cluster"}, {"arguments", {{"subject_id", "  "}}}},
      {{"op", "ping"}}}),
      [&] { hold->Open(); });  // the run waits on the model until a progress notification has come
  // The first entry describes the connection, so step n is answered at index n: eight steps make
  // nine entries.
  ASSERT_EQ(out.size(), 9u) << out.dump();
  EXPECT_EQ(out[0]["result"]["server"], (json{{"name", "nqdb"}, {"version", "0.1.0"}})) << out[0].dump();
  std::vector<std::string> names;
  for (const auto& t : out[1]["result"]["tools"]) names.push_back(t["name"]);
  // The query tool comes first, followed by the seven skills. The tenant's copy replaces its
  // system row and does not appear as a ninth tool.
  EXPECT_EQ(names, (std::vector<std::string>{"run_nqql_query", "ingest-osint-blog", "nqql-copilot", "enrich-indicator",
                                             "triage-new-intel", "draft-insight", "suggest-hunts", "auto-link"}));
  // The property `q` exists in the tenant's copy alone, so this is the schema of the tenant's row.
  EXPECT_EQ(out[1]["result"]["tools"][2]["inputSchema"],
            (json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}));
  EXPECT_EQ(out[1]["result"]["tools"][7]["inputSchema"]["required"], json{"node_ids"});
  const std::string query = out[2]["result"]["content"][0].value("text", "");
  EXPECT_NE(query.find("seen.example"), std::string::npos) << out[2].dump();
  // The skill: progress while the run waits, then its outcome.
  const json& skill = out[3];
  EXPECT_FALSE(skill["progress"].empty()) << skill.dump();
  EXPECT_EQ(skill["progress"][0]["progress"], 1) << skill.dump();
  // The outcome of a skill is JSON text inside the tool result and needs a second parse.
  json outcome = json::parse(skill["result"]["content"][0].value("text", ""), nullptr, false);
  EXPECT_EQ(outcome["status"], "done") << skill.dump();
  EXPECT_EQ(outcome["output"]["summary"], "none");
  // The JSON-RPC code for invalid parameters. An unknown tool is an error of the request, not a
  // tool result marked as failed.
  EXPECT_EQ(out[4]["error"]["code"], -32602) << out[4].dump();
  EXPECT_NE(out[4]["error"]["message"].get<std::string>().find("unknown tool: no-such-tool"), std::string::npos);
  EXPECT_EQ(out[5]["result"]["prompts"].size(), 3u);
  // The step gave no audience, so `analyst` is the default that the prompt fills in.
  EXPECT_NE(out[6]["result"]["messages"][0]["content"]["text"].get<std::string>().find("audience=analyst"),
            std::string::npos);
  // The argument was sent, but as two spaces; a blank value counts as missing.
  EXPECT_NE(out[7]["error"]["message"].get<std::string>().find("missing required argument(s): subject_id"),
            std::string::npos) << out[7].dump();
  EXPECT_EQ(out[8]["result"], json::object());

  // A key without graph:read (graph:write alone) lists, but may call nothing.
  const std::string writer = Key({"graph:write"}).front().second.substr(7);
  // Three entries are expected: the connection and the two steps. The list still shows eight
  // tools, so the scope is checked when a tool is called and not when tools are listed.
  json refused = SdkSession(s_->port(), writer, json::array({{{"op", "listTools"}},
      {{"op", "callTool"}, {"name", "run_nqql_query"}, {"arguments", {{"query", "from nbi"}}}}}));
  ASSERT_EQ(refused.size(), 3u) << refused.dump();
  EXPECT_EQ(refused[1]["result"]["tools"].size(), 8u);
  EXPECT_EQ(refused[2]["error"]["code"], -32001) << refused.dump();
  EXPECT_NE(refused[2]["error"]["message"].get<std::string>().find(
                "the graph:read scope is required to call NQDB MCP tools"), std::string::npos);
}

TEST_P(AIAccessE2E, TheEndpointAnswersJsonRpcByteForByte) {
  Start();
  const probe::Headers key = Key({"graph:read"});
  // The client asks for an older protocol version than the one in the reply: the server names its
  // own instead of repeating the request's.
  probe::Reply init = Call(key, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(init.status, 200);
  // Compared as text, so the order of the keys matters here, unlike in the table that follows.
  EXPECT_EQ(init.body, R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{},"tools":{}},)"
                       R"("protocolVersion":"2025-06-18","serverInfo":{"name":"nqdb","version":"0.1.0"}}})");
  struct C {
    std::string body, answer;
  };
  // An id of null still makes a request that gets an answer. A batch in an array is not supported
  // and is refused as a parse error, with no id in the reply.
  for (const C& c : std::vector<C>{
           {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
           {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
           {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})",
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found: resources/list"}})"},
           {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params"}})"},
           // No provider: a skill call is the tool's own error, not a JSON-RPC one.
           {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"auto-link"}})",
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"no AI provider configured for this tenant \u2014 an org admin sets one in Settings \u2192 AI Provider","type":"text"}],"isError":true}})"},
       }) {
    probe::Reply r = Call(key, "POST", "/mcp", c.body);
    // JSON-RPC errors travel in a reply with HTTP status 200; the status alone does not show that
    // a call failed.
    EXPECT_EQ(r.status, 200) << c.body;
    // Both sides are parsed first, so key order and the spelling of escapes do not count here.
    EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(c.answer)) << c.body << "\n" << r.body;
  }
  // The id goes back as the client wrote it: escapes, number forms, spacing
  // and a repeated key (the last one counts) included.
  for (auto [body, id] : std::vector<std::pair<std::string, std::string>>{
           {R"({"jsonrpc":"2.0","id":"a\u00e9","method":"ping"})", R"("a\u00e9")"},
           {R"({"jsonrpc":"2.0","id":"x\/y\"z","method":"ping"})", R"("x\/y\"z")"},
           {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", "1.0"},
           {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", "1e2"},
           {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "-0"},
           {R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"ping"})", "12345678901234567890123"},
           {R"({ "method" : "ping", "i\u0064" :  "k" , "jsonrpc":"2.0"})", R"("k")"},
           {R"({"id":1,"jsonrpc":"2.0","params":{"id":"inner"},"method":"ping","id":"last"})", R"("last")"},
       }) {
    probe::Reply r = Call(key, "POST", "/mcp", body);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})") << body;
  }
  // A message without an id is a notification and gets no JSON-RPC answer, just a 202 with a short
  // text.
  probe::Reply note = Call(key, "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "Accepted");
  probe::Headers sse = key;
  // From here the client also accepts an event stream. The notification then gets 200 with an
  // empty body, and the ping comes back as one `message` event.
  sse.push_back({"Accept", "application/json, text/event-stream"});
  probe::Reply quiet = Call(sse, "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, "");
  probe::Reply ping = Call(sse, "POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(ping.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n");
  // Without headers there is neither a token nor a session, so even a ping is refused.
  EXPECT_EQ(Call({}, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
}

// A white-cleared member's query over MCP sees no amber node, and neither
// does an API key, which has no clearance of its own.
TEST_P(AIAccessE2E, MCPQueriesReadAtTheCallersClearance) {
  Start();
  // One node above the lowest marking and one at it. The second gives each caller something to
  // find, so an empty or failed answer cannot pass for a filtered one.
  Node({{"type_name", "nbi"}, {"tlp", "amber"}, {"properties", {{"value", "amber.example"}, {"indicator_type", "domain"}}}});
  Node({{"type_name", "nbi"}, {"tlp", "white"}, {"properties", {{"value", "white.example"}, {"indicator_type", "domain"}}}});
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_nqql_query","arguments":{"query":"from nbi"}}})";
  // Runs the same query for a given caller and returns the text of the tool result, or an empty
  // text if the reply is no JSON object.
  const auto text = [&](const probe::Headers& h) {
    json r = json::parse(Call(h, "POST", "/mcp", call).body, nullptr, false);
    return r.is_object() ? r["result"]["content"][0].value("text", "") : std::string();
  };
  // The administrator's clearance is set outright, so the amber node is within reach whatever
  // value the account started with. It also proves that the node can be found by this query.
  s_->Sql("UPDATE users SET tlp = 'red' WHERE email = 'ops@example.com'");
  const std::string admin_sees = text(admin_);
  EXPECT_NE(admin_sees.find("amber.example"), std::string::npos) << admin_sees;
  s_->Sql(std::string("UPDATE users SET tlp = 'white' WHERE id = '") + kMember + "'");
  // The member signs in again after the change, so this session begins with the white clearance in
  // place.
  const std::string member_sees = text(SignIn(*s_, kMemberEmail));
  EXPECT_NE(member_sees.find("white.example"), std::string::npos) << member_sees;
  EXPECT_EQ(member_sees.find("amber.example"), std::string::npos) << member_sees;
  // The key was made by the administrator, who is cleared for red by now, and still sees just the
  // white node: clearance does not pass from the maker to the key.
  const std::string key_sees = text(Key({"graph:read"}));
  EXPECT_NE(key_sees.find("white.example"), std::string::npos) << key_sees;
  EXPECT_EQ(key_sees.find("amber.example"), std::string::npos) << key_sees;
}

INSTANTIATE_TEST_SUITE_P(Backends, AIAccessE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
