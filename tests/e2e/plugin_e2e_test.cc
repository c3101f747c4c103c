// Tenant plug-ins through the real binary on both databases: who may use the
// six routes, what each answers (refusals with their texts, the module checks
// and the ABI probe, update semantics), test runs in Lua and WebAssembly, a
// tenant's Lua plug-in and a C module enriching nodes through the fake
// outside service, automatic enrichment of new nodes (graph routes, an
// import, a share received from another installation) and the re-enrichment
// pass. Scripts that catch their own stop end at the deadline through every
// road, and a shutdown stops the runs in flight instead of waiting for them.
#include "e2e_session.h"
#include "support/fake_outside.h"
#include "two_installations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include <signal.h>

namespace nq::e2e {
namespace {

using nlohmann::json;
using OJson = nlohmann::ordered_json;

// Encodes three bytes at a time into four characters of the standard alphabet and pads the rest
// with '='. For "junk" the loop turns "jun" into "anVu" and stops at i = 3; the one byte left
// gives "aw==", so the result is "anVuaw==". Empty input passes every branch and gives an empty
// string.
std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 is unsigned and would wrap around for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours in v.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are 16 bits, which need three characters; the last one carries four data bits and
    // two zero bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Loads a compiled fixture in the form the routes take as module_base64. A file that cannot be
// opened gives an empty string, so the mistake shows up later as a refusal from the server and not
// here.
std::string Module(const std::string& name) {
  std::ifstream f(std::string(NQ_WASM_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return Base64(ss.str());
}

// Parses without throwing: a reply that is not JSON becomes a discarded value, which matches none
// of the expected ones.
json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// A script that needs no network: its summary names the value it saw.
const std::string kQuietLua =
    "function enrich(input) return {summary = 'seen ' .. input.value, data = {kind = input.kind}} end";

// Each test starts its own server against fake_, the outside service the plug-ins fetch from, and
// works through the plug-in, node and enrichment routes. The helpers take the server and the
// sign-in headers as arguments, so the sharing test can use them on an installation it did not get
// from Start(). fake_ belongs to the fixture and therefore outlives the server a test holds in a
// local variable.
class PluginE2E : public BackendTest {
 protected:
  std::unique_ptr<BackendServer> Start(Env env = {}) {
    env.push_back({"NQDB_ENRICH_SPACING_SCALE", "0.001"});
    // Sends the ip-api source to the fake service; PassTakesTheTwentyFiveOldest counts its
    // requests under /json/.
    env.push_back({"NQDB_ENRICH_IP_API_URL", fake_.URL()});
    // The fake service runs on this machine, and the option admits the loopback address for the
    // server's outgoing requests.
    auto s = std::make_unique<BackendServer>(
        GetParam(), std::vector<std::string>{"--test", "--outbound-allow-cidrs", "127.0.0.1/32"}, env);
    EXPECT_TRUE(s->ready());
    return s;
  }
  static json Create(const BackendServer& s, const probe::Headers& h, const json& body, int want = 201) {
    probe::Reply r = s.Do("POST", "/api/v1/plugins/", h, body.dump());
    // The body is cut to 200 characters in the message, as an encoded module would flood the
    // output.
    EXPECT_EQ(r.status, want) << body.dump().substr(0, 200) << ": " << r.body;
    return Body(r);
  }
  static std::string Node(const BackendServer& s, const probe::Headers& h, const std::string& value,
                          const std::string& type = "ip") {
    probe::Reply r = s.Do("POST", "/api/v1/graph/nodes", h,
                          json{{"type_name", "nbi"}, {"properties", {{"value", value}, {"indicator_type", type}}}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }
  // Falls back to an empty object, so callers can ask for a property with a default even when the
  // node has none.
  static json Props(const BackendServer& s, const probe::Headers& h, const std::string& id) {
    return Body(s.Do("GET", "/api/v1/graph/nodes/" + id, h)).value("properties", json::object());
  }
  // Sends just the keys to change and relies on the others staying: the re-enrichment test later
  // sends reenrich_interval_hours alone and expects enrichment to be still on. The ASSERT leaves
  // this helper, not the calling test.
  static void Settings(const BackendServer& s, const probe::Headers& h, const json& patch) {
    probe::Reply r = s.Do("PUT", "/api/v1/enrichment/config/", h, patch.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  testsupport::FakeOutside fake_;
};

TEST_P(PluginE2E, OnlyManagersReachTheRoutes) {
  auto s = Start();
  auto admin = SignIn(*s);
  // A plug-in that exists makes the refused PUT and DELETE below a matter of permission and not of
  // an unknown id.
  const std::string id = Create(*s, admin, {{"name", "mine"}, {"source", kQuietLua}}).value("id", "");
  AddOperator(*s, "6f1c1c1e-1111-4c1c-8c1c-000000000061", "member@example.com");
  auto member = SignIn(*s, "member@example.com");
  const std::string no = "not permitted to manage plugins";
  Expect(*s, member,
         {{"GET", "/api/v1/plugins/", "", 403, no},
          {"GET", "/api/v1/plugins/bundled/", "", 403, no},
          {"POST", "/api/v1/plugins/", R"({"name":"x","source":"x"})", 403, no},
          {"PUT", "/api/v1/plugins/" + id + "/", "{}", 403, no},
          {"DELETE", "/api/v1/plugins/" + id + "/", "", 403, no},
          {"POST", "/api/v1/plugins/test/", R"({"source":"x"})", 403, no}});
  // A user without a tenant gets 401 on the same list that answered 403 before, so the tenant is
  // looked at ahead of the right to manage plug-ins.
  s->Sql("UPDATE users SET user_tenant = NULL WHERE email = 'member@example.com'");
  auto orphan = SignIn(*s, "member@example.com");
  Expect(*s, orphan, {{"GET", "/api/v1/plugins/", "", 401, "no tenant context"}});
  // Still the admin's one plug-in: the refused POST added none and the refused DELETE removed
  // none.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_plugins"), "1");
}

TEST_P(PluginE2E, CreateUpdateDeleteAndTheirRefusals) {
  auto s = Start();
  auto h = SignIn(*s);
  EXPECT_EQ(s->Do("GET", "/api/v1/plugins/", h).body, R"({"plugins":[]})");
  probe::Reply made = s->Do("POST", "/api/v1/plugins/", h, json{{"name", "Mine"}, {"source", kQuietLua}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  // The order of the keys is part of the answer. A Lua plug-in has no module_sha256 key, which the
  // WebAssembly test finds on its modules.
  EXPECT_EQ(KeyOrder(made), (std::vector<std::string>{"id", "name", "kind", "lang", "entrypoint", "supports", "enabled",
                                                      "secret_configured", "source", "module_size"}));
  json v = Body(made);
  EXPECT_EQ(v["lang"], "lua");
  EXPECT_EQ(v["kind"], "enrichment");
  EXPECT_EQ(v["entrypoint"], "enrich");
  EXPECT_EQ(v["enabled"], true);
  // A plug-in created without supports reports null, which differs from the empty list that a
  // later update leaves behind.
  EXPECT_EQ(v["supports"], nullptr);
  const std::string id = v["id"];

  // Compares just the prefix, because the Lua parser's own message follows it.
  const std::string syntax = Body(s->Do("POST", "/api/v1/plugins/", h, R"({"name":"b","source":"function ("})"))
                                 .value("error", "");
  EXPECT_TRUE(syntax.starts_with("Lua syntax error: ")) << syntax;
  // Names are compared without regard to case: "MINE" collides with "Mine", and the long s of
  // "ſhodan" folds to a plain s and hits the reserved "shodan". A reserved name is quoted in its
  // folded form, a duplicate as it was typed. The malformed body sent to /nope/ still answers
  // "invalid id", so the id is checked before the body. An unknown id gets 404 from PUT but 400
  // from DELETE.
  Expect(*s, h,
         {{"POST", "/api/v1/plugins/", R"({"source":"x"})", 400, "name is required"},
          {"POST", "/api/v1/plugins/", R"({"name":"VirusTotal","source":"x"})", 400,
           "name \"virustotal\" is reserved by a built-in or bundled source — choose another"},
          {"POST", "/api/v1/plugins/", R"({"name":"ſhodan","source":"x"})", 400,
           "name \"shodan\" is reserved by a built-in or bundled source — choose another"},
          {"POST", "/api/v1/plugins/", R"({"name":"MINE","source":"x"})", 400,
           "name \"MINE\" is already used by another plugin of this organisation"},
          {"POST", "/api/v1/plugins/", R"({"name":"b"})", 400, "source is required"},
          {"POST", "/api/v1/plugins/", R"({"name":"b","kind":"submit","source":"x"})", 400,
           "unsupported plugin kind \"submit\""},
          {"POST", "/api/v1/plugins/", R"({"name":"b","lang":"python","source":"x"})", 400,
           "unsupported runtime \"python\" (lua or wasm)"},
          {"PUT", "/api/v1/plugins/nope/", "{", 400, "invalid id"},
          {"DELETE", "/api/v1/plugins/nope/", "", 400, "invalid id"},
          {"PUT", "/api/v1/plugins/6f1c1c1e-0000-4c1c-8c1c-000000000000/", "{}", 404, "not found"},
          {"DELETE", "/api/v1/plugins/6f1c1c1e-0000-4c1c-8c1c-000000000000/", "", 400, "plugin not found"},
          {"PUT", "/api/v1/plugins/" + id + "/", R"({"name":"Whois"})", 400,
           "name \"whois\" is reserved by a built-in or bundled source — choose another"}});
  EXPECT_TRUE(ErrorText(s->Do("POST", "/api/v1/plugins/", h, R"({"name":"b","source":"x","bogus":1})"))
                  .starts_with("unknown field \"bogus\""));

  // Update: given fields change, absent ones stay, an empty list clears.
  struct Step {
    json patch;
    std::string want;  // a part of the answer
  } steps[] = {
      {{{"supports", {"ip", "domain"}}, {"secret", "k1-plain-secret"}}, R"("supports":["ip","domain"],"enabled":true,"secret_configured":true)"},
      {{{"enabled", false}}, R"("supports":["ip","domain"],"enabled":false,"secret_configured":true)"},
      {{{"supports", json::array()}}, R"("supports":[],)"},
      {{{"secret", ""}, {"name", "mine"}}, R"("name":"mine")"},
      {{{"secret", nullptr}}, R"("secret_configured":false)"},
      {{{"module_base64", "AAAA"}, {"entrypoint", "look"}}, R"("entrypoint":"look")"},
  };
  // The steps run in order on one plug-in, and several lean on what came before: the second sends
  // enabled alone and still expects the supports list set by the first. The null secret clears the
  // stored one. A module sent to this Lua plug-in is not refused.
  for (const auto& st : steps) {
    probe::Reply r = s->Do("PUT", "/api/v1/plugins/" + id + "/", h, st.patch.dump());
    EXPECT_EQ(r.status, 200) << st.patch << ": " << r.body;
    EXPECT_NE(r.body.find(st.want), std::string::npos) << st.patch << ": " << r.body;
    // The secret must not come back in any answer; secret_configured is the one sign that it is
    // set.
    EXPECT_EQ(r.body.find("k1-plain-secret"), std::string::npos) << r.body;
  }
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_plugins WHERE secret LIKE '%k1-plain-secret%'"), "0");

  // Another tenant's plug-in is neither changed nor deleted.
  const std::string other = s->Sql("SELECT id FROM tenants WHERE id NOT IN (SELECT user_tenant FROM users WHERE "
                                   "email = '" + std::string(kAdminEmail) + "') LIMIT 1");
  // The UPDATE below needs a real second tenant to hand the plug-in to.
  ASSERT_FALSE(other.empty());
  // Created under the caller's own tenant and then moved by SQL, since this caller's requests
  // create plug-ins for its own tenant.
  const std::string theirs = Create(*s, h, {{"name", "theirs"}, {"source", kQuietLua}}).value("id", "");
  s->Sql("UPDATE tenant_plugins SET tenant_plugin_tenant = '" + other + "' WHERE id = '" + theirs + "'");
  // The answers equal those for an id that does not exist, so they do not reveal another tenant's
  // plug-in.
  Expect(*s, h,
         {{"PUT", "/api/v1/plugins/" + theirs + "/", R"({"name":"x"})", 404, "not found"},
          {"DELETE", "/api/v1/plugins/" + theirs + "/", "", 400, "plugin not found"}});
  EXPECT_EQ(Body(s->Do("GET", "/api/v1/plugins/", h))["plugins"].size(), 1u);

  // Newest first.
  Create(*s, h, {{"name", "second"}, {"source", kQuietLua}, {"enabled", false}});
  json list = Body(s->Do("GET", "/api/v1/plugins/", h))["plugins"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "second");
  EXPECT_EQ(list[0]["enabled"], false);
  // Deletes the older plug-in, the one the update steps worked on; "second" is what remains in the
  // list.
  probe::Reply gone = s->Do("DELETE", "/api/v1/plugins/" + id + "/", h);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  EXPECT_EQ(Body(s->Do("GET", "/api/v1/plugins/", h))["plugins"].size(), 1u);

  // The built-ins, with their sources.
  json bundled = Body(s->Do("GET", "/api/v1/plugins/bundled/", h))["plugins"];
  ASSERT_EQ(bundled.size(), 13u);
  EXPECT_EQ(bundled[0]["name"], "ip-api");
  // Body() parses into a type that sorts its keys, so this counts them and says nothing about
  // their order.
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json(Body(s->Do("GET", "/api/v1/plugins/bundled/", h))["plugins"][0])).size(), 10u);
  EXPECT_NE(bundled[0].value("source", "").find("function"), std::string::npos);
}

TEST_P(PluginE2E, WebAssemblyModules) {
  auto s = Start();
  auto h = SignIn(*s);
  const std::string abi = "module failed the enrichment ABI check (expected a `request` op returning JSON): ";
  // The refusals follow the stages a module passes: it must be present, decode as base64, compile,
  // and then answer the probe. The byte number in the base64 error counts from zero, so the '$' in
  // "AA$A" is byte 2. Only failures of the last stage carry the abi prefix.
  Expect(*s, h,
         {{"POST", "/api/v1/plugins/", R"({"name":"w","lang":"wasm"})", 400, "a compiled .wasm module is required"},
          {"POST", "/api/v1/plugins/", R"({"name":"w","lang":"wasm","module_base64":"AA$A"})", 400,
           "module is not valid base64: illegal base64 data at input byte 2"},
          {"POST", "/api/v1/plugins/", json{{"name", "w"}, {"lang", "wasm"}, {"module_base64", Module("nostart")}}.dump(),
           400, abi + "wasm module has no _start export (not a WASI command)"},
          {"POST", "/api/v1/plugins/", json{{"name", "w"}, {"lang", "wasm"}, {"module_base64", Module("array")}}.dump(),
           400,
           abi + "plugin output is not a JSON object: cannot read a JSON array as an object (stdout: [])"},
          {"POST", "/api/v1/plugins/", json{{"name", "w"}, {"lang", "wasm"}, {"module_base64", Module("foreign")}}.dump(),
           400,
           abi + "instantiating wasm: import env.lookup is not provided (only wasi_snapshot_preview1 is importable)"}});
  // These bytes decode properly but do not compile, so the error comes from the stage before the
  // probe. The engine's own text follows the prefix and is not compared.
  const std::string junk = Body(s->Do("POST", "/api/v1/plugins/", h,
                                      json{{"name", "w"}, {"lang", "wasm"}, {"module_base64", Base64("junk")}}.dump()))
                               .value("error", "");
  EXPECT_TRUE(junk.starts_with("invalid wasm module: compiling wasm: ")) << junk;

  const std::string c = Module("enrich_c");
  json v = Create(*s, h, {{"name", "cmod"}, {"lang", "wasm"}, {"source", "ignored"}, {"module_base64", c},
                          {"supports", {"url"}}});
  // A source sent along with a module is dropped, not stored and not refused.
  EXPECT_EQ(v["source"], "");
  EXPECT_GT(v.value("module_size", 0), 100000);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(v.value("module_sha256", "").size(), 64u);
  const std::string sha = v["module_sha256"];
  // A source given to a WebAssembly plug-in changes nothing; a new module is
  // checked and replaces the old.
  probe::Reply r = s->Do("PUT", "/api/v1/plugins/" + v["id"].get<std::string>() + "/", h, R"({"source":"x"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["module_sha256"], sha);
  // An update runs the same probe as creation and refuses the module with the same text.
  r = s->Do("PUT", "/api/v1/plugins/" + v["id"].get<std::string>() + "/", h,
            json{{"module_base64", Module("nostart")}}.dump());
  EXPECT_EQ(ErrorText(r), abi + "wasm module has no _start export (not a WASI command)");
  r = s->Do("PUT", "/api/v1/plugins/" + v["id"].get<std::string>() + "/", h, json{{"module_base64", Module("object")}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  // A different digest shows that the accepted module took the place of the old one.
  EXPECT_NE(Body(r)["module_sha256"], sha);
}

TEST_P(PluginE2E, TestRuns) {
  auto s = Start();
  auto h = SignIn(*s);
  fake_.Set("/probe", 200, R"({"verdict":"malicious"})");
  struct Case {
    json body;
    int status;
    // Left empty where the error text is not pinned down; then the test asks just for ok to be
    // false and an error to be there.
    std::string want;  // the whole answer
  } cases[] = {
      {{{"source", kQuietLua}, {"value", "192.0.2.1"}, {"kind", "ip"}}, 200,
       R"({"ok":true,"output":{"data":{"kind":"ip"},"summary":"seen 192.0.2.1"}})"},
      {{{"lang", "python"}, {"source", kQuietLua}, {"value", "x"}}, 200, R"({"ok":true,"output":{"data":{"kind":""},"summary":"seen x"}})"},
      {{{"source", "function enrich(i) error('boom') end"}}, 200, ""},
      {{{"source", "function other(i) return {} end"}, {"entrypoint", "other"}}, 200, R"({"ok":true})"},
      {{{"lang", "wasm"}, {"source", "x"}}, 400, R"({"error":"module_base64 is required for a wasm test"})"},
      {{{"lang", "WASM"}, {"module_base64", "AAAA"}}, 400, R"({"error":"source is required"})"},
      {{{"lang", "wasm"}, {"module_base64", "AA$A"}}, 200,
       R"({"ok":false,"error":"module is not valid base64: illegal base64 data at input byte 2"})"},
      {{{"lang", "wasm"}, {"module_base64", Module("enrich_c")}, {"value", fake_.URL() + "/probe"}, {"kind", "url"},
        {"secret", "s3"}},
       200, R"({"ok":true,"output":{"summary":"c module saw status 200","malicious":true,"data":{"status":200}}})"},
      {{{"lang", "wasm"}, {"module_base64", Module("exit1")}}, 200, ""},
  };
  // A script or module that fails is still a completed test run: status 200 with ok false. Missing
  // input is a 400. Only the exact "wasm" selects WebAssembly: "python" runs as Lua, and "WASM"
  // with a module is told that its source is missing. A script returning an empty table gives ok
  // true with no output key.
  for (const auto& c : cases) {
    probe::Reply r = s->Do("POST", "/api/v1/plugins/test/", h, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 120) << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.body.dump().substr(0, 120);
    } else {
      EXPECT_EQ(Body(r)["ok"], false) << r.body;
      EXPECT_FALSE(Body(r).value("error", "").empty()) << r.body;
    }
  }
  // The module's request carried the secret it was given, put in by the fetcher.
  auto seen = fake_.RequestsTo("/probe");
  // One request, because just the enrich_c case fetches this path; the ASSERT also protects
  // seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Key"), "s3");
  // Nothing was stored.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_plugins"), "0");
}

TEST_P(PluginE2E, TenantPluginsEnrichNodes) {
  auto s = Start();
  auto h = SignIn(*s);
  fake_.Set("/lookup", 200, R"({"verdict":"malicious"})");
  // The script holds the placeholder $SECRET and not the value. The request that reaches the fake
  // service must carry "lk", the secret stored with the plug-in.
  const std::string lua = "function look(input)\n"
                          "  local r = http_fetch({url = '" + fake_.URL() + "/lookup/' .. input.value, headers = {['Key'] = '$SECRET'}})\n"
                          "  return {summary = 'lua saw ' .. r.status, suspicious = true}\n"
                          "end";
  Create(*s, h, {{"name", "mylua"}, {"source", lua}, {"entrypoint", "look"}, {"supports", {"ip"}}, {"secret", "lk"}});
  // The two plug-ins support different types, so the ip node below is answered by mylua and the
  // url node by cmod.
  Create(*s, h, {{"name", "cmod"}, {"lang", "wasm"}, {"module_base64", Module("enrich_c")}, {"supports", {"url"}},
                 {"secret", "ck"}});
  // Turns off the bundled sources named here so that they do not run beside the tenant's own.
  Settings(*s, h, {{"enrichment_enabled", true}, {"disabled_bundled", {"ip-api", "whois", "passivedns", "urlscan", "mitre-attack"}}});

  const std::string ip = Node(*s, h, "192.0.2.7");
  probe::Reply r = s->Do("POST", "/api/v1/enrichment/nodes/" + ip + "/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  // Read at once and without waiting: the route answers after the results have been written to the
  // node.
  json p = Props(*s, h, ip);
  // Results are stored under the plug-in's name, so summary from mylua becomes mylua_summary.
  EXPECT_EQ(p.value("mylua_summary", ""), "lua saw 200") << p.dump();
  EXPECT_EQ(p.value("mylua_suspicious", false), true) << p.dump();
  ASSERT_EQ(fake_.RequestsTo("/lookup/192.0.2.7").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("/lookup/192.0.2.7")[0].Header("Key"), "lk");

  const std::string url = Node(*s, h, fake_.URL() + "/lookup/page", "url");
  r = s->Do("POST", "/api/v1/enrichment/nodes/" + url + "/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  p = Props(*s, h, url);
  EXPECT_EQ(p.value("cmod_summary", ""), "c module saw status 200") << p.dump();
  EXPECT_EQ(p.value("cmod_malicious", false), true) << p.dump();
  // Fields inside the module's data object are lifted to the same level as its summary:
  // data.status arrives as cmod_status.
  EXPECT_EQ(p.value("cmod_status", 0), 200) << p.dump();
  // The malicious finding also sets the verdict on the node itself, outside its properties.
  EXPECT_EQ(Body(s->Do("GET", "/api/v1/graph/nodes/" + url, h)).value("verdict", ""), "malicious");
  EXPECT_EQ(fake_.RequestsTo("/lookup/page")[0].Header("Key"), "ck");
  EXPECT_EQ(s->Sql("SELECT status FROM enrichments WHERE source = 'cmod'"), "success");

  // A module whose answer says its source failed is stored as a failure.
  Create(*s, h, {{"name", "failing"}, {"lang", "wasm"}, {"module_base64", Module("failing")}, {"supports", {"ip"}}});
  r = s->Do("POST", "/api/v1/enrichment/nodes/" + ip + "/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  // Joining the two columns lets one query return both; the '|' keeps them apart.
  EXPECT_EQ(s->Sql("SELECT status || '|' || error_message FROM enrichments WHERE source = 'failing'"),
            "error|quota exceeded");
  // A failed source leaves its error in the enrichments row and adds no finding to the node.
  EXPECT_FALSE(Props(*s, h, ip).contains("failing_suspicious"));
}

TEST_P(PluginE2E, NewNodesAreEnrichedAutomatically) {
  auto s = Start();
  auto h = SignIn(*s);
  EXPECT_NE(s->process().Stderr().find("[-] enrichment scheduler: starting (per-tenant re-enrich)"), std::string::npos);
  Create(*s, h, {{"name", "quiet"}, {"source", kQuietLua}, {"supports", {"ip"}}});
  // Enabling enrichment is paired with naming the source in auto_enrich_sources, which is what
  // lets quiet run without being asked.
  Settings(*s, h, {{"enrichment_enabled", true}, {"auto_enrich_sources", {"quiet"}}});
  const std::string routed = Node(*s, h, "192.0.2.11");
  probe::Reply imported = s->Do(
      "POST", "/api/v1/graph/bulk", h,
      json{{"nodes", {{{"type_name", "nbi"}, {"properties", {{"value", "192.0.2.12"}, {"indicator_type", "ip"}}}}}}}.dump());
  ASSERT_LT(imported.status, 300) << imported.body;
  // Finds the row by the node's value, as the import's reply is not searched for ids. The cast to
  // text lets LIKE work on the properties column of either database.
  auto summary = [&](const std::string& value) {
    return s->Sql("SELECT summary FROM enrichments e JOIN graph_nodes n ON n.id = e.enrichment_node WHERE "
                  "CAST(n.properties AS TEXT) LIKE '%" + value + "%'");
  };
  // The replies to the create and the import do not wait for enrichment, so the rows have to be
  // polled for.
  ASSERT_TRUE(Eventually([&] { return summary("192.0.2.11") == "seen 192.0.2.11"; })) << s->process().Stderr();
  ASSERT_TRUE(Eventually([&] { return summary("192.0.2.12") == "seen 192.0.2.12"; })) << s->process().Stderr();
  // The node's properties take the results after every source's row is
  // stored.
  EXPECT_TRUE(Eventually([&] { return Props(*s, h, routed).value("quiet_summary", "") == "seen 192.0.2.11"; }))
      << Props(*s, h, routed).dump();
}

TEST_P(PluginE2E, PassTakesTheTwentyFiveOldest) {
  auto s = Start({{"NQDB_ENRICH_REENRICH_EVERY_MS", "200"}});
  auto h = SignIn(*s);
  // ip-api is left out of the disabled list, because it is the source whose rows and requests this
  // test counts.
  Settings(*s, h, {{"enrichment_enabled", true},
                   {"disabled_bundled", {"whois", "passivedns", "urlscan", "mitre-attack", "nvd"}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(Node(*s, h, "198.51.100." + std::to_string(i + 1)));
  // Enriching by hand gives every node a stored row, whose age the pass will later go by.
  for (const auto& id : ids) ASSERT_EQ(s->Do("POST", "/api/v1/enrichment/nodes/" + id + "/", h).status, 200);
  ASSERT_EQ(s->Sql("SELECT count(*) FROM enrichments WHERE source = 'ip-api'"), "30");
  // Node i was fetched 100 + i hours ago; a row of a source no longer
  // configured is older still and must not take a place.
  for (int i = 0; i < 30; ++i) {
    const std::string at = "2020-01-01 00:00:00";
    // The offset is 130 - i hours before 2026-01-01: 130 for node 0, the oldest, and 101 for node
    // 29. PostgreSQL takes a timestamp expression, SQLite the matching text from strftime.
    const std::string stamp = s->backend() == "postgres"
                                  ? "TIMESTAMPTZ '2026-01-01 00:00:00+00' - INTERVAL '" + std::to_string(100 + 30 - i) + " hours'"
                                  : "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '-" + std::to_string(100 + 30 - i) + " hours')";
    s->Sql("UPDATE enrichments SET fetched_at = " + stamp + " WHERE enrichment_node = '" + ids[i] + "'");
    (void)at;
  }
  // Node 29 loses its one ip-api row to a source named "gone" dated 2000. If such rows counted, it
  // would come first by age and push node 24 out of the 25.
  s->Sql("UPDATE enrichments SET source = 'gone', fetched_at = " +
         std::string(s->backend() == "postgres" ? "TIMESTAMPTZ '2000-01-01 00:00:00+00'" : "'2000-01-01T00:00:00Z'") +
         " WHERE enrichment_node IN ('" + ids[29] + "') AND source = 'ip-api'");
  // Drops the requests of the 30 manual runs, which would otherwise be counted with those of the
  // pass.
  fake_.Reset();
  // Must be in place before the interval is set. While replies are held the pass cannot finish,
  // which leaves time to switch the schedule off; otherwise a further pass, 200 ms on, could take
  // nodes 25 to 28 as well.
  fake_.Hold("/json/");
  Settings(*s, h, {{"reenrich_interval_hours", 24}});
  ASSERT_TRUE(Eventually([&] { return s->process().Stderr().find("msg=\"enrichment: scheduled re-enrich\"") != std::string::npos; }))
      << s->process().Stderr();
  // No later pass starts on this tenant, whatever this one leaves.
  Settings(*s, h, {{"reenrich_interval_hours", 0}});
  // The schedule is off by now, so the held requests can finish without another pass following
  // them.
  fake_.Release();
  const std::string line = s->process().Stderr().substr(s->process().Stderr().find("msg=\"enrichment: scheduled re-enrich\""));
  // Looks at the one log line up to its newline, so a later line cannot supply the count.
  EXPECT_NE(line.substr(0, line.find('\n')).find("nodes=25"), std::string::npos) << line.substr(0, 200);
  ASSERT_TRUE(Eventually([&] { return fake_.RequestsTo("/json/").size() == 25; })) << fake_.RequestsTo("/json/").size();
  // The 25 oldest: nodes 0..24 (node 29 only had its gone row, 25..28 are newer).
  std::set<std::string> asked;
  for (const auto& r : fake_.RequestsTo("/json/")) asked.insert(r.path.substr(6, r.path.find('?') - 6));
  std::set<std::string> want;
  for (int i = 0; i < 25; ++i) want.insert("198.51.100." + std::to_string(i + 1));
  // Together with the count of 25 requests, equal sets mean that each expected node was asked
  // about once.
  EXPECT_EQ(asked, want);
}

TEST_P(PluginE2E, AReceivedShareIsEnriched) {
  testsupport::FakeBroker broker;
  // The broker has to be up first, as both installations are built on it.
  ASSERT_TRUE(broker.ready());
  TwoInstallations two(GetParam(), broker);
  ASSERT_TRUE(two.ready()) << two.Stderr();
  BackendServer& a = two.a();
  BackendServer& b = two.b();
  // Both the plug-in and the settings go to b, and before the share is sent, so that the node
  // arriving there meets a source ready to run.
  Create(b, two.admin_b, {{"name", "quiet"}, {"source", kQuietLua}, {"supports", {"hash"}}});
  Settings(b, two.admin_b, {{"enrichment_enabled", true}, {"auto_enrich_sources", {"quiet"}}});
  probe::Reply made = a.Do("POST", "/api/v1/graph/nodes", two.admin_a,
                           json{{"type_name", "hbi"}, {"tlp", "green"},
                                {"properties", {{"value", "e3b0c44298fc1c149afbf4c8996fb924"}, {"hash_type", "md5"}}}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  probe::Reply shared = a.Do("POST", "/api/v1/consortium/" + std::string(TwoInstallations::kConsortium) + "/share/node/" +
                                 Body(made).value("id", "") + "/",
                             two.admin_a);
  ASSERT_LT(shared.status, 300) << shared.body;
  const std::string rows = "SELECT summary FROM enrichments WHERE enrichment_org = '" + two.tenant_b + "'";
  // The node has to travel from a through the broker to b before the script can run, which is why
  // the wait is as long as 60 seconds.
  ASSERT_TRUE(Eventually([&] { return b.Sql(rows) == "seen e3b0c44298fc1c149afbf4c8996fb924"; },
                         std::chrono::seconds(60)))
      << two.Stderr();
}

// A script that catches every error it meets: only a stop that cannot be
// caught ends it. `started` is a path of the fake service it tells first.
std::string Spinning(const std::string& started = "") {
  std::string s = "function enrich(i)\n";
  // This fetch is the sign that the script is running; the value in the path tells one run from
  // another.
  if (!started.empty()) s += "  http_fetch({url = '" + started + "/' .. i.value})\n";
  // The inner loop does not return by itself. When an error breaks it, pcall swallows the error
  // and the outer loop starts it again.
  return s + "  while true do pcall(function() while true do end end) end\nend";
}

TEST_P(PluginE2E, RunawayScriptsEndAtTheDeadline) {
  auto s = Start();
  auto h = SignIn(*s);
  const std::string deadline = "plugin enrich() failed: context deadline exceeded";
  // The sources try different hiding places for a loop: under pcall, in an xpcall handler, in the
  // top-level chunk, in a metamethod, within one long string.find call and in a sort comparator.
  // Others reach for libraries the script does not get, or exhaust memory or stack. Doubling a
  // one-byte string 40 times would need 2^40 bytes, so the memory limit ends it first. Code
  // outside a function fails as "loading plugin", code inside enrich() as "plugin enrich()
  // failed".
  struct Case {
    std::string source;
    std::string want;  // the test run's error
  } cases[] = {
      {Spinning(), deadline},
      {"function enrich() xpcall(function() while true do end end, function() while true do end end) end", deadline},
      {"while true do xpcall(function() while true do end end, function(e) return e end) end",
       "loading plugin: context deadline exceeded"},
      {"local p = newproxy(true) getmetatable(p).__gc = function() while true do end end function enrich() end",
       "loading plugin: plugin:1: attempt to call global 'newproxy' (a nil value)"},
      {"getmetatable('').__index = function() while true do end end function enrich() return ('x'):upper() end",
       deadline},
      {"function enrich() string.find(string.rep('a', 40), string.rep('a*', 40) .. 'b') end", deadline},
      {"function enrich() table.sort({3, 1, 2}, function() pcall(function() while true do end end) end) end", deadline},
      {"function enrich() os.execute('true') end",
       "plugin enrich() failed: plugin:1: attempt to index global 'os' (a nil value)"},
      {"function enrich() io.open('/etc/passwd') end",
       "plugin enrich() failed: plugin:1: attempt to index global 'io' (a nil value)"},
      {"function enrich() require('os') end",
       "plugin enrich() failed: plugin:1: attempt to call global 'require' (a nil value)"},
      {"function enrich() package.loadlib('libc.so.6', 'system') end",
       "plugin enrich() failed: plugin:1: attempt to index global 'package' (a nil value)"},
      {"function enrich() debug.sethook() end",
       "plugin enrich() failed: plugin:1: attempt to index global 'debug' (a nil value)"},
      {"\x1bLuaQ", "loading plugin: precompiled chunks are not accepted"},
      {"function enrich() local s = 'x' for i = 1, 40 do s = s .. s end end", "plugin enrich() failed: not enough memory"},
      {"function enrich() local t = {} for i = 1, 1e9 do t[i] = i end end", "plugin enrich() failed: not enough memory"},
      {"local function f() return 1 + f() end function enrich() f() end", "plugin enrich() failed: plugin:1: stack overflow"},
  };
  // All at once: each holds its request until its own deadline (20 s).
  std::vector<std::future<probe::Reply>> runs;
  for (const auto& c : cases) {
    // The body is copied into the task, while s and h are captured by reference. That holds
    // because runs is declared after them: its futures wait for their tasks when destroyed, before
    // s and h go.
    runs.push_back(std::async(std::launch::async, [&s, &h, body = json{{"source", c.source}, {"value", "192.0.2.1"}}] {
      // The client waits 60 seconds, well past the 20 of the run's deadline, so it is the server
      // that ends the request.
      return probe::Fetch(s->port(), "POST", "/api/v1/plugins/test/", h, body.dump(), std::chrono::seconds(60));
    }));
  }
  // A stored plug-in of the tenant, asked by hand and automatically.
  Create(*s, h, {{"name", "spin"}, {"source", Spinning()}, {"supports", {"ip"}}});
  Settings(*s, h, {{"enrichment_enabled", true}, {"auto_enrich_sources", {"spin"}},
                   {"disabled_bundled", {"ip-api", "whois", "passivedns", "urlscan", "mitre-attack"}}});
  const std::string node = Node(*s, h, "192.0.2.21");  // enriched automatically
  const std::string asked = Node(*s, h, "192.0.2.22");
  // Sent from another thread because the request stays open until the script is stopped, and the
  // server has to be tried in the meantime.
  auto by_hand = std::async(std::launch::async, [&] {
    return probe::Fetch(s->port(), "POST", "/api/v1/enrichment/nodes/" + asked + "/", h, "", std::chrono::seconds(60));
  });
  // The server keeps answering meanwhile.
  EXPECT_EQ(s->Do("GET", "/api/v1/plugins/", h).status, 200);

  for (size_t i = 0; i < runs.size(); ++i) {
    probe::Reply r = runs[i].get();
    EXPECT_EQ(r.status, 200) << cases[i].source;
    // The ordered type keeps ok before error as the server writes them; the default json type
    // would sort error first. dump() also escapes the quotes within the messages.
    EXPECT_EQ(r.body, OJson({{"ok", false}, {"error", cases[i].want}}).dump()) << cases[i].source;
  }
  EXPECT_TRUE(by_hand.get().ok);
  auto error_of = [&](const std::string& value) {
    return s->Sql("SELECT e.error_message FROM enrichments e JOIN graph_nodes n ON n.id = e.enrichment_node WHERE "
                  "e.source = 'spin' AND CAST(n.properties AS TEXT) LIKE '%" + value + "%'");
  };
  EXPECT_NE(error_of("192.0.2.22").find(deadline), std::string::npos) << error_of("192.0.2.22");
  // No request waited for the automatic run, so its row is polled for.
  EXPECT_TRUE(Eventually([&] { return error_of("192.0.2.21").find(deadline) != std::string::npos; }))
      << error_of("192.0.2.21");
  EXPECT_FALSE(node.empty());
  // After all the stopped runs the same process must still answer.
  EXPECT_EQ(s->Do("GET", "/api/v1/plugins/", h).status, 200);
}

TEST_P(PluginE2E, ShutdownStopsTheRunsInFlight) {
  auto s = Start();
  auto h = SignIn(*s);
  fake_.Set("/started", 200, "{}");
  Create(*s, h, {{"name", "spin"}, {"source", Spinning(fake_.URL() + "/started")}, {"supports", {"ip"}}});
  Settings(*s, h, {{"enrichment_enabled", true}, {"auto_enrich_sources", {"spin"}},
                   {"disabled_bundled", {"ip-api", "whois", "passivedns", "urlscan", "mitre-attack"}}});
  // The value ends in .31 and the test runs use .32, so the fake service's records show which kind
  // of run has started.
  Node(*s, h, "192.0.2.31");  // its automatic run spins
  auto test_run = [&](const std::string& source) {
    return std::async(std::launch::async, [&s, &h, body = json{{"source", source}, {"value", "192.0.2.32"}}] {
      return probe::Fetch(s->port(), "POST", "/api/v1/plugins/test/", h, body.dump(), std::chrono::seconds(60));
    });
  };
  auto spinning = test_run(Spinning(fake_.URL() + "/started"));
  // A fetch that the outside service never answers (past the fetcher's own 15 s).
  fake_.Hold("/tarpit");
  auto fetching = test_run("function enrich(i) http_fetch({url = '" + fake_.URL() + "/tarpit'}) return {} end");
  // The signal may go out only when the automatic run, the spinning test run and the held fetch
  // have all reached the fake service. Sent sooner, it could find a run that had not begun, and
  // the stop would not be tested.
  ASSERT_TRUE(Eventually([&] {
    return !fake_.RequestsTo("/started/192.0.2.31").empty() && !fake_.RequestsTo("/started/192.0.2.32").empty() &&
           !fake_.RequestsTo("/tarpit").empty();
  })) << s->process().Stderr();

  // Long before the runs' own deadline (20 s), the process is gone, and the
  // requests in flight were answered with the stop.
  EXPECT_EQ(s->process().Stop(SIGTERM, std::chrono::seconds(15)), 0) << s->process().Stderr();
  // Released after the process has ended, so the held fetch was cut short by the shutdown and not
  // by an answer.
  fake_.Release();
  const std::string stopped =
      R"({"ok":false,"error":"plugin enrich() failed: plugin runs stopped: the server is shutting down"})";
  // A busy loop and a pending fetch must end with the same text, and both clients must still
  // receive a full reply with status 200.
  for (auto* run : {&spinning, &fetching}) {
    probe::Reply r = run->get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, stopped);
  }

  // Nothing was lost: the plug-ins and the nodes are there, and a stopped run
  // stored no failure over the node's rows.
  ASSERT_TRUE(s->Restart());
  // Signs in afresh after the restart and goes on with the new headers.
  h = SignIn(*s);
  EXPECT_EQ(Body(s->Do("GET", "/api/v1/plugins/", h))["plugins"].size(), 1u);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM graph_nodes WHERE CAST(properties AS TEXT) LIKE '%192.0.2.31%'"), "1");
  // A run cut off by the shutdown leaves no row at all, so it cannot be mistaken later for a
  // source that failed.
  EXPECT_EQ(s->Sql("SELECT count(*) FROM enrichments WHERE source = 'spin'"), "0");
}

// Runs every test of the fixture once per database; Start() picks the backend through GetParam().
INSTANTIATE_TEST_SUITE_P(Backends, PluginE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
