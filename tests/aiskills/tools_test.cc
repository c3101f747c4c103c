// The model tools: the writing tools' own checks and answers, HTML reduced to
// text, fetch_url against a loopback server (refused unless the operator's
// ranges admit it, at every hop), and run_nqql_query under the starting
// user's clearance.
#include "aiskills/bundle.h"
#include "aiskills/tools.h"
#include "aiskills/writer.h"
#include "core/address_guard.h"
#include "data/data_fixture.h"
#include "data/gen/graph_node.h"
#include "data/gen/run.h"
#include "data/gen/skill_policy.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/node_store.h"
#include "tavik/fake_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nq::aiskills {
namespace {

using nlohmann::json;
using tavik::testing::FakeModel;
using tavik::testing::Reply;
namespace tool = tavik::tool;

// Records what reached it and answers a staged outcome.
class FakeWriter : public GraphWriter {
 public:
  // Mutable because the overridden methods are const and still have to record. The four overrides
  // add an entry before they answer, so an empty list proves that the tool stopped on its own
  // checks.
  mutable std::vector<std::string> calls;
  Result<WriteOutcome> CreateCluster(const Context&, const tool::RunContext&, const std::string& name,
                                     const std::string&, const std::string&, const std::string&) const override {
    calls.push_back("cluster " + name);
    return WriteOutcome{false, "", "staged"};
  }
  Result<WriteOutcome> LinkNodes(const Context&, const tool::RunContext&, const std::string& from,
                                 const std::string& to, const std::string& type, const std::string&) const override {
    calls.push_back("link " + from + " " + to + " " + type);
    // A validation error, which link_evidence hands back to the model as an ok:false answer. The
    // internal error that UpdateNode stages below comes out of Invoke as a failure instead.
    return Invalid("edge type constraint violated");
  }
  Result<WriteOutcome> ProposeIndicator(const Context&, const tool::RunContext&, const std::string& type,
                                        const std::string& value, const std::string&, const std::string&,
                                        const std::string&) const override {
    calls.push_back("indicator " + type + " " + value);
    return WriteOutcome{false, "", "staged"};
  }
  Result<WriteOutcome> UpdateNode(const Context&, const tool::RunContext&, const std::string& node,
                                  const std::string&, const json&) const override {
    calls.push_back("update " + node);
    return NewError(ErrorKind::kInternal, "database down");
  }
};

// Runs one tool under new random run and tenant ids, with no user id. A failed Invoke gives back
// null JSON and copies the error to err if one was passed; a success leaves err as it was, so a
// reused Error may still hold the message of an earlier call.
json Call(const tool::Registry& r, const std::string& name, const std::string& args, Error* err = nullptr) {
  auto t = r.Get(name).value();
  tool::RunContext rc{.run_id = Uuid::New().String(), .tenant_id = Uuid::New().String()};
  auto out = t->Invoke(Context::Background(), rc, args);
  if (!out.ok()) {
    if (err) *err = out.error();
    return json();
  }
  return json::parse(*out);
}

TEST(WritingTools, CheckTheirArgumentsBeforeTheWriter) {
  FakeWriter w;
  tool::Registry r;
  RegisterTools(r, {.writer = &w});
  // want_error is a prefix: the [1,2] row ends in a colon, and the parser's own words after it are
  // not pinned down. That row is valid JSON, but an array where the tool needs an object. Blank
  // strings count as missing, and an empty properties object as no change.
  struct Case {
    std::string tool, args, want_error;
  } cases[] = {
      {"propose_indicator", R"({"value":"   "})", "propose_indicator: value is required and must be non-empty"},
      {"propose_indicator", R"({"value":"x.example"})", "propose_indicator: type is required"},
      {"propose_indicator", R"([1,2])", "propose_indicator: could not parse tool arguments as JSON: "},
      {"create_cluster", R"({"name":" "})", "create_cluster: name is required and must be non-empty"},
      {"link_evidence", R"({"from_id":"a","edge_type":"forms"})", "link_evidence: from_id and to_id are both required"},
      {"link_evidence", R"({"from_id":"a","to_id":"b","edge_type":" "})", "link_evidence: edge_type is required"},
      {"update_node", R"({"tlp":"red"})", "update_node: node_id is required"},
      {"update_node", R"({"node_id":"n","properties":{}})",
       "update_node: supply a tlp and/or a non-empty properties object \xE2\x80\x94 nothing to update"},
  };
  for (const auto& c : cases) {
    json got = Call(r, c.tool, c.args);
    // Had Invoke failed outright, got would be null; indexing turns it into an object with a null
    // ok, which is not equal to false. A hard error can't pass for a refusal.
    EXPECT_EQ(got["ok"], false) << c.args;
    EXPECT_TRUE(got.value("error", "").starts_with(c.want_error)) << got.dump();
    EXPECT_FALSE(got.value("hint", "").empty());
  }
  EXPECT_TRUE(w.calls.empty()) << "no refused call reaches the writer";

  json staged = Call(r, "propose_indicator", R"({"type":"ipv4","value":" 203.0.113.7 "})");
  EXPECT_EQ(staged, (json{{"committed", false}, {"detail", "staged"}, {"id", ""}, {"kind", "indicator"},
                          {"label", "203.0.113.7"}, {"ok", true}, {"status", "staged_for_confirmation"}}));
  json invalid = Call(r, "link_evidence", R"({"from_id":"a","to_id":"b","edge_type":"forms"})");
  EXPECT_EQ(invalid["error"], "link_evidence: edge type constraint violated") << "a ValidationError is the model's to fix";
  Error err;
  Call(r, "update_node", R"({"node_id":"n","tlp":"green"})", &err);
  EXPECT_EQ(err.Message(), "update_node: database down") << "any other failure ends the run";
}

TEST(WritingTools, NeedAPrincipalWithGraphWrite) {
  FakeWriter w;
  tool::Registry r;
  RegisterTools(r, {.writer = &w});
  auto t = r.Get("update_node").value();
  tool::User u{.id = "u", .tenant_id = "t"};
  EXPECT_FALSE(t->CanInvoke(Context::Background(), u));
  u.app_context = ToolPrincipal{"user", {"graph:read"}};
  EXPECT_FALSE(t->CanInvoke(Context::Background(), u));
  u.app_context = ToolPrincipal{"service_account", {"admin"}};
  EXPECT_TRUE(t->CanInvoke(Context::Background(), u));
  // app_context can hold either type, but the check looks for a ToolPrincipal held by value. Code
  // that fills app_context must store the principal itself, even though this pointer leads to one
  // with graph:write.
  u.app_context = std::make_shared<ToolPrincipal>(ToolPrincipal{"user", {"graph:write"}});
  EXPECT_FALSE(t->CanInvoke(Context::Background(), u)) << "a value, not a reference";
}

// The rows pin the order of the steps as well as the result. Where a br sits inside an unfinished
// b tag only y survives, which needs the br turned into a newline first: the rest, up to the next
// closing bracket, is then a single tag and goes as a whole. Entities are decoded once, so an
// escaped ampersand followed by lt; ends as &lt; and an unknown one such as &copy; is left as
// written.
TEST(HtmlToText, ReducesPagesToReadableText) {
  // A script or style block goes with its content only if a closing tag is found, and the closing
  // tag of the other kind will do. Without one just the opening tag is removed and the text stays,
  // as in "never closedx". Names must match in full, so a scripts tag is stripped like an ordinary
  // one and its text kept.
  struct Case {
    // Breaks come from br and from closing block tags, not from an opening p. In the row with the
    // digits, br and the closing H2 break the line despite the capital and the space, while
    // closing pre and h7 do not, hence "1\n234\n5". Five newlines in a row shrink to two.
    std::string html, want;
  } cases[] = {
      {"<p>one<br>two</p>", "one\ntwo"},
      {"<script type=x>var a = '<p>';</script><STYLE>p{}</STYLE>kept", "kept"},
      {"a &amp;lt; b &quot;q&quot; &#39;s&#x27; &nbsp;&copy;", "a &lt; b \"q\" 's' &copy;"},
      {"x \t\r  y\n\n\n\n\nz", "x y\n\nz"},
      {"<div><b>bold</b></div><li>item</li>", "bold\nitem"},
      // What is a tag, a break or a hidden block, and where it ends.
      {"a <> b <i>c</i>", "a <> b c"},
      {"<script>never closed<p>x</p>", "never closedx"},
      {"<b<br>x>y", "y"},
      {"<Script src=a>x</STYLE>y", "y"},
      {"<scripts>x</scripts>z", "xz"},
      {"1<br/>2</pre>3</h7>4</H2 >5", "1\n234\n5"},
      {"<noscript>a</noscript", "a</noscript"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.want) << c.html;
  EXPECT_TRUE(LooksLikeHTML("<!DOCTYPE HTML><title>"));
  EXPECT_FALSE(LooksLikeHTML(R"({"html": false})"));
}

class FetchURLTest : public ::testing::Test {
 protected:
  std::unique_ptr<tool::Registry> Tools(bool admit_loopback) {
    auto r = std::make_unique<tool::Registry>();
    net::AddressPolicy p;
    if (admit_loopback) p.allow = net::ParseCidrList("127.0.0.1/32").value();
    RegisterTools(*r, {.outbound = p});
    return r;
  }
  std::string Args(const std::string& path) { return json{{"url", srv_.Base() + path}}.dump(); }
  FakeModel srv_;
};

Reply Page(std::string body, std::string type = "text/html; charset=utf-8", int status = 200) {
  Reply r = Reply::Json(std::move(body), status);
  r.content_type = std::move(type);
  return r;
}

Reply RedirectTo(const std::string& location) {
  Reply r = Reply::Json("", 302);
  r.extra_headers = "Location: " + location + "\r\n";
  return r;
}

TEST_F(FetchURLTest, RefusesWhatItMustNotDial) {
  Error err;
  Call(*Tools(false), "fetch_url", Args("/"), &err);
  EXPECT_TRUE(err.Message().starts_with("fetch_url: ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with("fetch_url: refusing to connect to 127.0.0.1 \u2014 blocked address range"))
      << err.Message();
  EXPECT_EQ(err.Message().find("outbound-allow-cidrs"), std::string::npos) << err.Message();
  EXPECT_TRUE(srv_.Requests().empty()) << "a refused address is never dialled";

  auto tools = Tools(true);
  const tool::Registry& r = *tools;
  for (auto [url, want] : {std::pair<std::string, std::string>{"ftp://x.example/", "fetch_url: refusing scheme \"ftp\" (http/https only)"},
                           {"http:///path", "fetch_url: missing host"}}) {
    Call(r, "fetch_url", json{{"url", url}}.dump(), &err);
    EXPECT_EQ(err.Message(), want);
  }
  // Every hop is checked: a redirect to a loopback address outside the admitted range is refused.
  srv_.Script({RedirectTo("http://127.0.0.2:" + srv_.Base().substr(srv_.Base().rfind(':') + 1) + "/")});
  Call(r, "fetch_url", Args("/start"), &err);
  EXPECT_TRUE(err.Message().ends_with("fetch_url: refusing to connect to 127.0.0.2 \u2014 blocked address range"))
      << err.Message();
}

TEST_F(FetchURLTest, FollowsFourRedirectsAndRefusesTheFifth) {
  auto tools = Tools(true);
  const tool::Registry& r = *tools;
  // Five replies for five requests: /1 to /4 redirect and /5 holds the page. The locations are
  // bare paths, so they have to be resolved against the server before the next hop.
  srv_.Script({RedirectTo("/2"), RedirectTo("/3"), RedirectTo("/4"), RedirectTo("/5"),
               Page("<html><body><p>done</p></body></html>", "text/html", 404)});
  json got = Call(r, "fetch_url", Args("/1"));
  EXPECT_EQ(got["url"], srv_.Base() + "/5");
  EXPECT_EQ(got["status"], 404) << "any status is an answer";
  EXPECT_EQ(got["body"], "done");
  EXPECT_EQ(srv_.Requests().back().headers["user-agent"], "NQDB-tavik-fetch/1.0");

  // This single reply has to serve the whole loop, as the limit is reached only if redirects keep
  // coming. The 5 in the message counts the redirect that is refused, so four are followed.
  srv_.Script({RedirectTo("/again")});
  Error err;
  Call(r, "fetch_url", Args("/loop"), &err);
  EXPECT_EQ(err.Message(), "fetch_url: too many redirects (max 5)");
}

TEST_F(FetchURLTest, CapsBodiesAndText) {
  auto tools = Tools(true);
  const tool::Registry& r = *tools;
  // 6 << 20 is 6291456 bytes, more than the body cap lets through. Plain text isn't reduced, so
  // the answer is as long as the body cap and the text cap plays no part.
  srv_.Script({Page(std::string(6 << 20, 'a'), "text/plain")});
  json got = Call(r, "fetch_url", Args("/big"));
  EXPECT_EQ(got["body"].get<std::string>().size(), kFetchBodyCap);
  EXPECT_EQ(got["truncated"], true);

  // Declared as plain text, yet reduced as HTML because the body starts with a doctype. The 100000
  // letters left without the tags exceed the text cap, which sets the length this time.
  srv_.Script({Page("<!DOCTYPE HTML><p>" + std::string(100000, 'b') + "</p>", "text/plain")});
  got = Call(r, "fetch_url", Args("/long"));
  EXPECT_EQ(got["body"].get<std::string>().size(), kFetchTextCap);
  EXPECT_EQ(got["truncated"], true);

  srv_.Script({Page(R"({"a":"<b>"})", "application/json")});
  got = Call(r, "fetch_url", Args("/json"));
  EXPECT_EQ(got["body"], R"({"a":"<b>"})");
  EXPECT_EQ(got["content_type"], "application/json");
  EXPECT_EQ(got["truncated"], false);
}

class ModelGraphTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    user_ = Must(client_.User().Create().SetEmail("g@x").SetUsername("g").SetFirstName("G").SetLastName("G")
                     .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant_)
                     .SetTLP("green").Save(ctx_))->ID;
    for (const char* tlp : {"green", "amber"}) {
      graph::NewNode n{.type_name = "cluster", .tlp = tlp, .properties = json{{"name", std::string("c-") + tlp}},
                       .actor = user_, .tenant = tenant_};
      nodes_[tlp] = Must(graph::CreateNode(ctx_, client_, n))->ID;
    }
    run_ = Must(client_.Run().Create().SetTenantID(tenant_).SetSkillName("enrich-indicator").SetSkillVersion("0.1.0")
                    .SetProvider("nq").Save(ctx_))->ID;
    writer_ = std::make_unique<DbGraphWriter>(client_);
    RegisterTools(tools_, {.db = &client_, .writer = writer_.get()});
  }
  tool::RunContext RC() const {
    return {.run_id = run_.String(), .skill_name = "enrich-indicator", .skill_version = "0.1.0",
            .tenant_id = tenant_.String(), .user_id = user_.String(), .provider = "nq"};
  }
  // A failed Invoke becomes an object with the single key failed. It has neither ok nor status, so
  // comparisons on those fail and the dump shows the message.
  json Invoke(const std::string& name, const json& args) {
    auto out = tools_.Get(name).value()->Invoke(ctx_, RC(), args.dump());
    if (!out.ok()) return json{{"failed", out.error().Message()}};
    return json::parse(*out);
  }
  void AutoApprove() {
    // The policy's skill name differs from the run's "enrich-indicator" in case. The commits
    // expected after this call show that the two are matched without regard to case.
    Must(client_.SkillPolicy().Create().SetTenantID(tenant_).SetSkillName("Enrich-Indicator")
             .SetAutoApproveWrites(true).Save(ctx_));
  }
  json Pending() { return Must(client_.Run().Get(ctx_, run_))->PendingWrites; }
  Uuid tenant_, user_, run_;
  std::map<std::string, Uuid> nodes_;
  // RegisterTools is given a bare pointer to this writer. Members are destroyed in reverse order,
  // so tools_ below goes first; keep the two in this order.
  std::unique_ptr<DbGraphWriter> writer_;
  tool::Registry tools_;
};

TEST_P(ModelGraphTest, AGreenUsersRunDoesNotSeeAmberNodes) {
  // A node above the clearance isn't an error here: the query succeeds with a count of 0. The same
  // query finds the green cluster next, so the 0 isn't due to the name filter.
  json got = Invoke("run_nqql_query", {{"query", "from cluster.name=\"c-amber\""}});
  EXPECT_EQ(got["node_count"], 0) << got.dump();
  got = Invoke("run_nqql_query", {{"query", "from cluster.name=\"c-green\""}});
  EXPECT_EQ(got["node_count"], 1) << got.dump();
  got = Invoke("update_node", {{"node_id", nodes_["amber"].String()}, {"properties", {{"context", "x"}}}});
  EXPECT_EQ(got["ok"], false) << "a node above the user's clearance is not found: " << got.dump();
  for (auto [query, want] : {std::pair<std::string, std::string>{"\"from\"", "run_nqql_query: could not parse tool arguments as JSON: "},
                              {"{\"query\":\"SELECT * FROM nodes\"}", "run_nqql_query: NQQL parse error: "},
                              {"{\"query\":\"count hbi\"}", "run_nqql_query: only read-only queries are allowed; got 3"},
                              {"{\"query\":\"mutation { hbi.v = 1 }\"}", "run_nqql_query: only read-only queries are allowed; got 1"}}) {
    auto out = tools_.Get("run_nqql_query").value()->Invoke(ctx_, RC(), query);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    got = json::parse(*out);
    EXPECT_EQ(got["ok"], false);
    EXPECT_TRUE(got.value("error", "").starts_with(want)) << got.dump();
  }
}

TEST_P(ModelGraphTest, WritesAreStagedUnlessThePolicyApprovesThem) {
  json got = Invoke("propose_indicator", {{"type", "domain"}, {"value", "bad.example"}, {"tlp", " Amber "}});
  EXPECT_EQ(got["status"], "staged_for_confirmation") << got.dump();
  EXPECT_EQ(Pending(), (json::array({{{"kind", "node"}, {"tool", "propose_indicator"}, {"type_name", "nbi"},
                                      {"label", "bad.example"}, {"tlp", "amber"},
                                      {"properties", {{"indicator_type", "domain"}, {"value", "bad.example"}}}}})));
  got = Invoke("propose_indicator", {{"type", "cve"}, {"value", "CVE-2024-1"}});
  EXPECT_EQ(got["error"], "propose_indicator: indicator type \"cve\" is not wired to a graph type");

  AutoApprove();
  got = Invoke("create_cluster", {{"name", "Harbour Fox"}, {"kind", "threat_group"}});
  ASSERT_EQ(got["status"], "committed") << got.dump();
  const std::string id = got["id"];
  auto prov = Must(client_.ImmutableLedgerEntry().Query().All(ctx_));
  ASSERT_EQ(prov.size(), 1u);
  EXPECT_EQ(prov[0]->ResourceID.String(), id);
  EXPECT_EQ(prov[0]->Provenance.size(), 6u);
  EXPECT_EQ(prov[0]->Provenance["run_id"], run_.String());

  // Under auto-approval a lowered TLP or a changed identity is still staged.
  const std::string green = nodes_["green"].String();
  // Going from green to white is the lowering, and value is the property that counts as identity.
  // As both changes stay pending, the node is unchanged for the update that follows.
  for (const json& args : {json{{"node_id", green}, {"tlp", "white"}},
                           json{{"node_id", green}, {"properties", {{"value", "other"}}}}}) {
    got = Invoke("update_node", args);
    EXPECT_EQ(got["status"], "staged_for_confirmation") << args.dump() << got.dump();
  }
  // Green to amber raises the marking and context isn't an identity property, so this goes through
  // at once. The node now lies above the run user's clearance, so the checks read it through the
  // client and not through a tool.
  got = Invoke("update_node", {{"node_id", green}, {"tlp", "amber"}, {"properties", {{"context", "seen"}}}});
  EXPECT_EQ(got["status"], "committed") << got.dump();
  auto node = Must(client_.GraphNode().Get(ctx_, nodes_["green"]));
  EXPECT_EQ(node->TLP, "amber");
  EXPECT_EQ(node->Properties["context"], "seen");
  EXPECT_EQ(node->Properties["name"], "c-green") << "properties are merged";
  // One proposal and two node updates make 3. The refused cve and the two committed writes add
  // nothing.
  EXPECT_EQ(Pending().size(), 3u);
}

NQ_DATA_BACKENDS(ModelGraphTest);

}  // namespace
}  // namespace nq::aiskills
