/*
 * Drives API keys end to end through an HTTP app in miniature and checks the stored rows, audit
 * entries and security events behind the answers. The fixture builds the routes and guards once
 * per test; a request names a test user in a header to skip the browser session, or carries real
 * Basic or Bearer credentials to go through the real guard. Most tests create a key through the
 * route, use it, change its row, creator or tenant, and use it again. Some call the key functions
 * directly to reach states the route refuses to create.
 */
#include "core/services.h"
#include "accounts/apikeys/apikey.h"
#include "accounts/apikeys/apikey_base64.h"
#include "api/apikeys/apikey_routes.h"
#include "accounts/signin/auth_database.h"
#include "accounts/signin/password.h"
#include "core/settings.h"
#include "data/gen/api_key.h"
#include "data/gen/audit_log.h"
#include "keys_fixture.h"
#include "midware/auth.h"

#include <functional>
#include <regex>

namespace nq::accounts::testing {
namespace {

namespace ak = apikey;

// Builds a Basic header by hand, in the standard alphabet with padding, so that the header does
// not depend on the code under test.
std::string Basic(const std::string& id, const std::string& secret) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = id + ":" + secret, out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "a:b" is 0x613A62, giving 24, 19, 41,
    // 34 and so "YTpi". The casts to uint8_t keep bytes above 0x7F from being sign-extended.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i < in.size()) {
    // One or two bytes are left. One gives two digits and "==", two give three digits and "=": a
    // lone "c" becomes "Yw==".
    uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

// The route tree's shape in small: the public exchange, the authentication
// guard (with a test stand-in for browser sessions), the /auth key routes, the
// scope guard, the tenant log and the admin group.
class APIKeyTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    // Changes a copy of the current settings and publishes it whole, so the other settings keep
    // their values. The secret is set before any token is signed.
    settings::Settings s = settings::Get();
    s.jwt_secret = "test-signing-secret";
    settings::Publish(s);
    SetAuthDatabase(db_);
    tenant_ = NewTenant("acme");
    admin_ = NewUser(tenant_, "operator", "org_admin");

    // Registered ahead of the guard below, since a client calls it with nothing but the key in the
    // body.
    RegisterTokenExchangeRoute(app(), Services{.db = &db_});
    app().Use([this](http::Ctx& c) -> Error {
      std::string who(c.Get("X-Test-User"));
      // Without the test header the request meets the real guard, which is how the credential
      // tests reach it.
      if (who.empty()) return midware::EnforceAuthorization()(c);
      // An unknown name makes at() throw, so a test must add its user to sessions_ first.
      c.Locals(kUserLocal, std::shared_ptr<const data::User>(sessions_.at(who)));
      return c.Next();
    });
    http::Router auth = app().Group("/auth", midware::EnforceAPIAdmin());
    RegisterAPIKeyRoutes(auth, Services{.db = &db_});
    // Comes after the key routes and before the routes below, which therefore need graph:read or
    // graph:write according to the method.
    app().Use(midware::EnforceScopeForMethod("graph:read", "graph:write"));
    RegisterSecurityEventRoutes(app(), Services{.db = &db_});
    // Echoes what the guards left in the request's locals. The key id and scopes appear only when
    // a key or token signed the caller in.
    auto whoami = [](http::Ctx& c) -> Error {
      const auto& u = *c.Locals(kUserLocal);
      nlohmann::json j{{"user", u->ID.String()}, {"tenant", u->Edges.Tenant ? u->Edges.Tenant->ID.String() : ""}};
      if (auto* id = c.Locals(kAPIKeyIDLocal)) j["key_id"] = *id;
      if (auto* sc = c.Locals(kAPIKeyScopesLocal)) j["scopes"] = *sc;
      return c.JSON(j);
    };
    app().Get("/whoami/", whoami);
    // The same handler under a writing method lets a test tell the two scopes apart.
    app().Post("/whoami/", whoami);
    http::Router admin = app().Group("/admin", midware::EnforceOrgAdmin(), midware::EnforceAdmin());
    RegisterAdminSecurityEventRoutes(admin, Services{.db = &db_});
    sessions_["admin"] = admin_;
    // Last, once the routes and the admin session are in place.
    Run();
  }

  Reply As(const std::string& who, const std::string& method, const std::string& target,
           const std::string& body = {}) {
    return Do(method, target, {{"X-Test-User", who}, {"Content-Type", "application/json"}}, body);
  }
  // Creates a key through the route; returns the 201 answer.
  nlohmann::json Create(const std::string& scopes = R"(["graph:read"])", const std::string& extra = "") {
    // The extra text is spliced in raw before the scopes, so it must be whole JSON members ending
    // in a comma, such as "expires_at":"...", with that final comma.
    Reply r = As("admin", "POST", "/auth/api-keys/", R"({"name":"ci",)" + extra + R"("scopes":)" + scopes + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return J(r);
  }
  // Returns the reply unchecked, so that tests can use it for refusals as well as for successes.
  Reply Exchange(const std::string& id, const std::string& secret, const std::string& grant = "client_credentials") {
    nlohmann::json b{{"grant_type", grant}, {"client_id", id}, {"client_secret", secret}};
    return Do("POST", "/auth/token/", {{"Content-Type", "application/json"}}, b.dump());
  }

  std::shared_ptr<data::Tenant> tenant_;
  std::shared_ptr<data::User> admin_;
  // Users by the name given in X-Test-User. The pointers are snapshots: after a change of roles a
  // test must store a reloaded user.
  std::map<std::string, std::shared_ptr<data::User>> sessions_;
};

// Follows one key from creation to revocation, with a second key beside it to show what must stay
// untouched.
TEST_F(APIKeyTest, CreateUseListAndRevoke) {
  nlohmann::json k = Create(R"(["graph:read","graph:read","Admin"])");
  const std::string key_id = k["key_id"], secret = k["secret"];
  EXPECT_TRUE(std::regex_match(key_id, std::regex("nq_[0-9a-f]{32}")));
  // 43 characters of 6 bits are what 32 bytes take in unpadded URL-safe Base64.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(k["scopes"], (nlohmann::json{"graph:read", "graph:read", "Admin"}));  // order and repeats kept
  EXPECT_TRUE(k["expires_at"].is_null());
  // The JSON object iterates its names in sorted order, so this checks which members the answer
  // has, not the order they were sent in.
  std::vector<std::string> keys;
  for (auto& [name, _] : k.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "expires_at", "id", "key_id", "name", "scopes", "secret"}));

  auto stored = Must(db_.ApiKey().Query().Where(data::apikey::KeyID(key_id)).Only(ctx_));
  EXPECT_NE(stored->KeyHash, secret);
  // The prefix of a bcrypt hash with cost 10. Together with the password check it shows that the
  // row holds a hash of the secret and not the secret.
  EXPECT_EQ(stored->KeyHash.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(CheckPassword(stored->KeyHash, secret));
  // Looked up by the row's id, not the public key id, and counted before the second key is made.
  EXPECT_EQ(Must(db_.AuditLog().Query().Where({data::auditlog::Action("create"), data::auditlog::ResourceID(stored->ID)})
                .Count(ctx_)), 1);

  // A second creation gives a different key.
  nlohmann::json k2 = Create();
  EXPECT_NE(k2["key_id"], k["key_id"]);
  EXPECT_NE(k2["secret"], k["secret"]);

  Reply who = Do("GET", "/whoami/", {{"Authorization", Basic(key_id, secret)}});
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(J(who)["key_id"], key_id);
  EXPECT_EQ(J(who)["tenant"], tenant_->ID.String());
  EXPECT_EQ(J(who)["user"], admin_->ID.String());
  EXPECT_EQ(J(who)["scopes"], k["scopes"]);
  // The time of last use is read only after the event queue has drained; an earlier read could
  // come before the write.
  ASSERT_TRUE(events_.WaitIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(Must(db_.ApiKey().Get(ctx_, stored->ID))->LastUsedAt.has_value());

  // The key passes no role guard: the API-key user carries no role.
  Reply denied = Do("GET", "/auth/api-keys/", {{"Authorization", Basic(key_id, secret)}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(J(denied)["error"], "api admin role required");

  Reply list = As("admin", "GET", "/auth/api-keys/");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(J(list).size(), 2u);
  for (const auto& item : J(list)) {
    // The secret appears in the creation answer alone; the list must carry neither it nor its
    // hash.
    EXPECT_FALSE(item.contains("key_hash"));
    EXPECT_FALSE(item.contains("secret"));
    EXPECT_EQ(item["edges"], nlohmann::json::object());
    EXPECT_EQ(item["tlp"], "white");
  }

  const std::string row = k["id"];
  // The route takes the row's UUID. The public key id is no UUID, so it is a bad request rather
  // than an unknown key.
  EXPECT_EQ(As("admin", "DELETE", "/auth/api-keys/" + key_id + "/").status, 400);
  EXPECT_EQ(As("admin", "DELETE", "/auth/api-keys/" + row + "/").status, 204);
  Reply again = As("admin", "DELETE", "/auth/api-keys/" + row + "/");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(J(again)["error"], "api key not found");
  // The second key remains, so revoking removed one entry and not the tenant's whole list.
  EXPECT_EQ(J(As("admin", "GET", "/auth/api-keys/")).size(), 1u);
  Reply gone = Do("GET", "/whoami/", {{"Authorization", Basic(key_id, secret)}});
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(J(gone)["error"], "invalid api key");
  auto revoked = Must(db_.AuditLog().Query().Where(data::auditlog::Action("revoke")).With(data::auditlog::Actor).All(ctx_));
  ASSERT_EQ(revoked.size(), 1u);
  // The actor edge is filled because the query asked for it with With.
  ASSERT_TRUE(revoked[0]->Edges.Actor) << "the revocation names who revoked";
  EXPECT_EQ(revoked[0]->Edges.Actor->ID, admin_->ID);

  // Another tenant's administrator cannot see or revoke it.
  auto other = NewTenant("other");
  sessions_["other"] = NewUser(other, "admin");
  // The second key is still live, so the 404 comes from the tenant boundary and not from an
  // earlier revocation.
  const std::string row2 = k2["id"];
  EXPECT_EQ(As("other", "DELETE", "/auth/api-keys/" + row2 + "/").status, 404);
  // An empty list must be sent as [] and not as null.
  EXPECT_EQ(J(As("other", "GET", "/auth/api-keys/")), nlohmann::json::array());
}

// Each refusal is checked with its status and full text, then the near misses that must pass.
TEST_F(APIKeyTest, CreateRefusals) {
  sessions_["researcher"] = NewUser(tenant_, "researcher");
  auto delegated = NewUser(tenant_, "researcher");
  Grant(delegated, "api_admin", tenant_->ID, "a");
  // Reloaded after the grant, so the session's user carries the new assignment. It passes the api
  // admin guard of the group and is stopped by the stricter org admin check.
  sessions_["delegated"] = Reload(delegated->ID);
  // An administrator without a tenant gets past the role guards and shows what happens when there
  // is nobody to own the key.
  sessions_["homeless"] = NewUser(nullptr, "admin");

  struct Case {
    std::string who, body;
    int status;
    std::string error;
  };
  // Each row breaks one rule, save the one that breaks two to fix their order. Name lengths of 201
  // and 65,536 give the same message, so the long body is still read and judged by its name. The
  // last row has a well-formed membership id that matches nothing, so it fails when the key is
  // stored.
  const Case cases[] = {
      {"researcher", R"({"name":"x","scopes":["graph:read"]})", 403, "api admin role required"},
      {"delegated", R"({"name":"x","scopes":["graph:read"]})", 403, "org admin role required"},
      {"homeless", R"({"name":"x","scopes":["graph:read"]})", 401, "no tenant context"},
      {"admin", "", 400, "invalid request body"},
      {"admin", R"({"name":"x","scopes":["graph:read"],"scope":"a"})", 400,
       "unknown field \"scope\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
      {"admin", R"({"name":"","scopes":["graph:read"]})", 400, "name is required"},
      {"admin", R"({"name":"x","scopes":[]})", 400, "scopes must not be empty"},
      {"admin", R"({"name":"x","scopes":["graph:read","admin"]})", 403,
       "the admin scope is reserved for platform administrators"},
      {"admin", R"({"name":"x","scopes":["bounty:read"]})", 400,
       "bounty scopes are unavailable on this install (marketplace not enabled)"},
      {"admin", R"({"name":"x","scopes":["bounty:"]})", 400,
       "bounty scopes are unavailable on this install (marketplace not enabled)"},
      {"admin", R"({"name":"x","scopes":["x"],"expires_at":"2030-01-02"})", 400, "expires_at must be RFC3339"},
      {"admin", R"({"name":"x","scopes":["x"],"expires_at":7})", 400, "expires_at must be RFC3339"},
      {"admin", R"({"name":"x","scopes":["x"],"expires_at":"2001-01-01T00:00:00Z"})", 400,
       "expires_at must be in the future"},
      {"admin", R"({"name":")" + std::string(201, 'n') + R"(","scopes":["x"]})", 400,
       "name must be at most 200 characters"},
      {"admin", R"({"name":")" + std::string(1 << 16, 'n') + R"(","scopes":["x"]})", 400,
       "name must be at most 200 characters"},
      // Body checks run in the order of the fields: the name before a bad expiry.
      {"admin", R"({"name":"","scopes":["x"],"expires_at":"soon"})", 400, "name is required"},
      {"admin", R"({"name":"x","scopes":["x"],"consortium_membership_id":"nope"})", 400,
       "invalid consortium_membership_id"},
      {"admin", R"({"name":"x","scopes":["x"],"consortium_membership_id":"6f1c2b1e-0000-4000-8000-000000000001"})",
       500, "could not create api key"},
  };
  for (const Case& tc : cases) {
    Reply r = As(tc.who, "POST", "/auth/api-keys/", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.who << " " << tc.body << " → " << r.body;
    // Compares the whole body, so an additional member in the answer would fail the test too.
    EXPECT_EQ(J(r), (nlohmann::json{{"error", tc.error}})) << tc.body;
  }
  EXPECT_EQ(Must(db_.ApiKey().Query().Count(ctx_)), 0) << "no refused request stores a key";

  // Texts that only look like reserved scopes open nothing and need nothing.
  Create(R"(["bounty","Admin"])");
  // A platform administrator (tenant "a" assignment) may grant "admin".
  auto platform = NewUser(tenant_, "admin");
  Grant(platform, "tenant", tenant_->ID, "a");
  sessions_["platform"] = Reload(platform->ID);
  // The very scope refused with 403 for the org administrator above is granted here, so the
  // assignment makes the difference.
  EXPECT_EQ(As("platform", "POST", "/auth/api-keys/", R"({"name":"x","scopes":["admin"]})").status, 201);
}

TEST_F(APIKeyTest, ExpiryIsKeptAsGivenAndEnforcedByValidation) {
  nlohmann::json future = Create(R"(["graph:read"])", R"("expires_at":"2030-01-02T03:04:05.25+02:00",)");
  // The fraction and the +02:00 offset come back as sent, so the time is not rewritten to UTC.
  EXPECT_EQ(future["expires_at"], "2030-01-02T03:04:05.25+02:00");
  // The route refuses an expiry in the past; a key that has expired since is
  // still listed and refused by validation.
  auto gen = ak::GenerateKey();
  ASSERT_TRUE(gen.ok());
  // Built by hand and stored through CreateKey, because the route would refuse the past expiry set
  // below.
  ak::NewKey nk;
  nk.name = "old";
  nk.scopes = {"graph:read"};
  nk.key_id = gen->key_id;
  nk.hash = gen->hash;
  nk.tenant_id = tenant_->ID;
  nk.expires_at = Time::ParseRFC3339("2001-01-01T00:00:00Z").value();
  ASSERT_TRUE(ak::CreateKey(db_, ctx_, nk).ok());
  nlohmann::json past{{"key_id", gen->key_id}, {"secret", gen->secret}};
  EXPECT_EQ(J(As("admin", "GET", "/auth/api-keys/")).size(), 2u) << "expired keys are still listed";

  struct Case {
    std::string id, secret, error;
  };
  // The expired key is tried with its right secret, so the expiry alone refuses it. The second key
  // is unexpired, which leaves the wrong secret as the cause.
  const Case cases[] = {
      {past["key_id"], past["secret"], "api key expired"},
      {future["key_id"], "wrong", "invalid api key secret"},
      {"nq_00000000000000000000000000000000", "x", "api key not found"},
  };
  for (const Case& tc : cases) {
    auto v = ak::ValidateKey(db_, ctx_, tc.id, tc.secret);
    ASSERT_FALSE(v.ok());
    // These precise reasons belong to ValidateKey; the guard's answers in the other tests say only
    // "invalid api key".
    EXPECT_EQ(v.error().Message(), tc.error);
  }
  auto ok = ak::ValidateKey(db_, ctx_, future["key_id"], future["secret"]);
  ASSERT_TRUE(ok.ok());
  // A validated key comes with its tenant loaded, which the callers need to name the key's
  // organisation.
  EXPECT_TRUE((*ok)->Edges.Org);
}

// A secret that matched is not run through bcrypt again for a while (what
// `may_hash` false shows), yet the row is checked on every call.
TEST_F(APIKeyTest, MatchedSecretsSkipBcryptButNotTheRowChecks) {
  nlohmann::json k = Create(R"(["graph:read"])");
  const std::string id = k["key_id"], secret = k["secret"];
  // Holds the key id fixed, so that only the secret and the permission to hash vary between calls.
  auto check = [&](const std::string& sec, bool may_hash) { return ak::ValidateKey(db_, ctx_, id, sec, may_hash); };

  // The secret is right, but with no earlier match and no hashing allowed it cannot be confirmed.
  // The answer is therefore "too many requests" and not "invalid".
  EXPECT_EQ(check(secret, false).error().Kind(), ErrorKind::kTooManyRequests) << "not matched yet";
  ASSERT_TRUE(check(secret, true).ok());
  EXPECT_TRUE(check(secret, false).ok()) << "matched a moment ago";
  // The remembered match belongs to the secret, not to the key: another secret for the same key
  // would still need hashing.
  EXPECT_EQ(check("wrong", false).error().Kind(), ErrorKind::kTooManyRequests);
  EXPECT_EQ(check("wrong", true).error().Message(), "invalid api key secret");
  EXPECT_TRUE(check(secret, false).ok()) << "a wrong secret leaves the match alone";

  // Changes to the row count at once, also when made behind the service's back.
  Must(db_.ApiKey().Update().Where(data::apikey::KeyID(id)).SetExpiresAt(Time::FromUnix(1)).Save(ctx_).error());
  // Hashing is off, so the secret passes on its earlier match and the refusal comes from the row,
  // whose expiry now lies one second after the Unix epoch.
  EXPECT_EQ(check(secret, false).error().Message(), "api key expired");
  // Clears the expiry in the same update, so that the next refusal can only come from the
  // revocation.
  Must(db_.ApiKey().Update().Where(data::apikey::KeyID(id)).ClearExpiresAt().SetRevokedAt(Time::Now()).Save(ctx_).error());
  EXPECT_EQ(check(secret, false).error().Message(), "api key not found");
}

// Covers how the Basic header is taken apart, then what a key does when its creator and its tenant
// disappear.
TEST_F(APIKeyTest, BasicCredentialChecks) {
  // A stored key whose secret holds a colon: the secret after the first ":" is passed whole.
  Must(db_.ApiKey().Create().SetKeyID("nq_colon").SetKeyHash(*HashPassword("se:cr:et")).SetName("c")
      .SetScopes(data::Json::array({"graph:read"})).SetOrgID(tenant_->ID).SetCreatedByID(admin_->ID).Exec(ctx_));
  struct Case {
    std::string header;
    int status;
    std::string error;
  };
  // Two messages tell the stages apart: a header that cannot be split into an id and a secret is
  // "invalid basic credentials", while a well-formed pair that fits no key is "invalid api key".
  // The second row cuts the six characters of "Basic " off and adds other spacing, which must be
  // accepted.
  const Case cases[] = {
      {Basic("nq_colon", "se:cr:et"), 200, ""},
      {"Basic   " + Basic("nq_colon", "se:cr:et").substr(6) + "  ", 200, ""},
      {Basic("nq_colon", ""), 401, "invalid api key"},
      {Basic("", "se:cr:et"), 401, "invalid basic credentials"},
      {"Basic bnFfY29sb24", 401, "invalid basic credentials"},  // unpadded
      {"Basic " + ak::Base64URLEncode("nq_colon"), 401, "invalid basic credentials"},  // no colon
      {"Basic !!!!", 401, "invalid basic credentials"},
      {"Bearer not.a.jwt", 401, "invalid bearer token"},
  };
  for (const Case& tc : cases) {
    Reply r = Do("GET", "/whoami/", {{"Authorization", tc.header}});
    EXPECT_EQ(r.status, tc.status) << tc.header << " → " << r.body;
    // A successful answer carries the caller's identity instead of an error, so only refusals have
    // their body compared.
    if (tc.status != 200) {
      EXPECT_EQ(J(r), (nlohmann::json{{"error", tc.error}})) << tc.header;
    }
  }

  // Without its creator the key acts as the nil user; without its tenant it is refused.
  Must(db_.User().DeleteOneID(admin_->ID).Exec(ctx_));
  Reply r = Do("GET", "/whoami/", {{"Authorization", Basic("nq_colon", "se:cr:et")}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The key still works after its creator's row is deleted, but reports the all-zero id.
  EXPECT_EQ(J(r)["user"], Uuid().String());
  Must(db_.Tenant().DeleteOneID(tenant_->ID).Exec(ctx_));
  r = Do("GET", "/whoami/", {{"Authorization", Basic("nq_colon", "se:cr:et")}});
  EXPECT_EQ(r.status, 401);
  // The message speaks of the missing tenant and not of an invalid key, so the key's row outlives
  // the tenant's.
  EXPECT_EQ(J(r)["error"], "api key has no org");
}

// Takes a token through its life: issue, claims, use within its scope, revocation of the key, and
// loss of the tenant.
TEST_F(APIKeyTest, TokenExchangeAndBearerUse) {
  nlohmann::json k = Create(R"(["graph:read"])");
  const std::string id = k["key_id"], secret = k["secret"];

  Reply r = Exchange(id, secret);
  ASSERT_EQ(r.status, 200) << r.body;
  // Looks at the raw text because parsing would lose the order of members. The prefix is exactly
  // 17 characters long.
  EXPECT_EQ(r.body.substr(0, 17), R"({"access_token":")");
  EXPECT_EQ(J(r)["token_type"], "Bearer");
  EXPECT_EQ(J(r)["expires_in"], 900);
  const std::string token = J(r)["access_token"];

  // Claims: members in order, lifetime 900 s (899 across a second boundary).
  std::string payload = *ak::Base64URLDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  // The payload is the part between the token's two dots. An ordered JSON type is needed here, as
  // the plain one would sort the names and hide the order under test.
  auto claims = nlohmann::ordered_json::parse(payload);
  std::vector<std::string> names;
  for (auto& [n, _] : claims.items()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"org_id", "key_id", "scopes", "sub", "exp", "iat"}));
  EXPECT_EQ(claims["org_id"], tenant_->ID.String());
  EXPECT_EQ(claims["sub"], id);
  int64_t life = claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>();
  EXPECT_TRUE(life == 900 || life == 899) << life;

  // Form-encoded works alike.
  Reply form = Do("POST", "/auth/token/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  "grant_type=client_credentials&client_id=" + id + "&client_secret=" + secret);
  EXPECT_EQ(form.status, 200) << form.body;
  std::string multipart;
  // Writes one part per field by hand; the boundary must be the one named in the header sent
  // below.
  for (auto [name, value] : {std::pair{"grant_type", std::string("client_credentials")}, {"client_id", id},
                             {"client_secret", secret}}) {
    multipart += "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + value + "\r\n";
  }
  multipart += "--XyZ--\r\n";
  Reply mp = Do("POST", "/auth/token/", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, multipart);
  EXPECT_EQ(mp.status, 200) << mp.body;
  // Forty characters end inside the first part's header line, so neither a value nor the closing
  // boundary arrives.
  Reply torn = Do("POST", "/auth/token/", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                  multipart.substr(0, 40));
  EXPECT_EQ(torn.status, 400);
  EXPECT_EQ(J(torn)["error"], "invalid request body");

  Reply who = Do("GET", "/whoami/", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(J(who)["key_id"], id);
  EXPECT_EQ(J(who)["scopes"], nlohmann::json{"graph:read"});
  EXPECT_EQ(J(who)["user"], admin_->ID.String());
  // The same token that passed the GET fails here, since the key holds graph:read and a POST needs
  // graph:write.
  Reply write = Do("POST", "/whoami/", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(J(write)["error"], "missing required scope: graph:write");

  // Revocation stops Basic and the key's tokens at once.
  ASSERT_EQ(As("admin", "DELETE", "/auth/api-keys/" + k["id"].get<std::string>() + "/").status, 204);
  EXPECT_EQ(Do("GET", "/whoami/", {{"Authorization", Basic(id, secret)}}).status, 401);
  // The token itself has not expired, so this refusal shows that the key's state is consulted on
  // use.
  Reply revoked = Do("GET", "/whoami/", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(J(revoked)["error"], "invalid bearer token");
  EXPECT_EQ(Exchange(id, secret).status, 401);

  auto ok = Events("api_key_exchange");
  // The three come from the JSON, form and multipart exchanges.
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0]->Details, R"({"client_id":")" + id + R"("})");
  EXPECT_EQ(ok[0]->Severity, "info");
  auto failed = Events("api_key_exchange_failure");
  // The single failure is the exchange after the revocation. The torn body, refused before any
  // credential was read, left no event.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->Severity, "warn");
  EXPECT_EQ(failed[0]->Outcome, "failure");

  // Once the tenant is gone the token is refused.
  Must(db_.Tenant().DeleteOneID(tenant_->ID).Exec(ctx_));
  Reply orphan = Do("GET", "/whoami/", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(orphan.status, 401);
  // The key is revoked as well, yet the answer has changed from "invalid bearer token", so the
  // missing tenant takes precedence.
  EXPECT_EQ(J(orphan)["error"], "org not found for bearer token");
}

// A bearer token and Basic credentials end with their key: revoked, expired, or
// its creator disabled (user administration empties the session cache, which
// also drops the kept key states).
TEST_F(APIKeyTest, CredentialsEndWithTheirKeyRowAndCreator) {
  // Each case supplies one way to end a key, given the id of its row, and the loop then expects
  // the same outcome for all.
  struct Case {
    const char* name;
    std::function<void(const std::string& row)> change;
  } cases[] = {
      {"revoked through the route",
       [&](const std::string& row) { ASSERT_EQ(As("admin", "DELETE", "/auth/api-keys/" + row + "/").status, 204); }},
      {"expired",
       [&](const std::string& row) {
         Must(db_.ApiKey().UpdateOneID(*Uuid::Parse(row)).SetExpiresAt(Time::Now().Add(-1000000000)).Exec(ctx_));
         ak::ForgetKeyStates();  // a kept state holds the expiry; this one was written behind its back
       }},
      {"creator disabled",
       [&](const std::string&) {
         // Disables the creator and leaves the key's row alone, so the refusal must come from the
         // user's state.
         Must(db_.User().UpdateOneID(admin_->ID).SetEnabled(false).Exec(ctx_));
         midware::ClearSessionCache();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Undoes what a case may have done to the creator, so the cases do not depend on their order.
    Must(db_.User().UpdateOneID(admin_->ID).SetEnabled(true).Exec(ctx_));
    nlohmann::json k = Create();
    const std::string id = k["key_id"], secret = k["secret"];
    // If the exchange failed, value() gives an empty token instead of throwing, and the first
    // check below stops the test.
    const std::string bearer = "Bearer " + J(Exchange(id, secret)).value("access_token", "");
    // Used once, so the key's state is kept when it changes.
    ASSERT_EQ(Do("GET", "/whoami/", {{"Authorization", bearer}}).status, 200);
    ASSERT_EQ(Do("GET", "/whoami/", {{"Authorization", Basic(id, secret)}}).status, 200);
    tc.change(k["id"]);
    // All three uses of the key are tried after the change: an issued token, the Basic pair and a
    // fresh exchange.
    Reply b = Do("GET", "/whoami/", {{"Authorization", bearer}});
    EXPECT_EQ(b.status, 401);
    EXPECT_EQ(J(b)["error"], "invalid bearer token");
    Reply basic = Do("GET", "/whoami/", {{"Authorization", Basic(id, secret)}});
    EXPECT_EQ(basic.status, 401);
    EXPECT_EQ(J(basic)["error"], "invalid api key");
    EXPECT_EQ(Exchange(id, secret).status, 401);
  }
}

// Checks the refusals of the exchange, which of them leave an event, and the case where the
// credentials are right but no token can be made.
TEST_F(APIKeyTest, TokenExchangeRefusals) {
  nlohmann::json k = Create();
  const std::string id = k["key_id"], secret = k["secret"];
  struct Case {
    std::string content_type, body;
    int status;
    std::string error;
  };
  // The grant type is matched with its case. An empty secret counts as missing and gives 400,
  // ahead of any lookup result. A wrong secret for a real key and an unknown key share one answer,
  // so the reply does not tell which ids exist.
  const Case cases[] = {
      {"application/json", "", 400, "invalid request body"},
      {"application/json", R"({"grant_type":"client_credentials","client_id":"a","client_secret":"b","scope":"x"})",
       400, "unknown field \"scope\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
      {"application/json", R"({"grant_type":"CLIENT_CREDENTIALS","client_id":"a","client_secret":"b"})", 400,
       "unsupported grant_type \u2014 only client_credentials is supported"},
      {"application/json", R"({"grant_type":"client_credentials","client_id":")" + id + R"(","client_secret":""})",
       400, "client_id and client_secret are required"},
      {"application/json", R"({"grant_type":"client_credentials","client_id":")" + id + R"(","client_secret":"no"})",
       401, "invalid client credentials"},
      {"application/json", R"({"grant_type":"client_credentials","client_id":"nq_none","client_secret":"no"})", 401,
       "invalid client credentials"},
  };
  for (const Case& tc : cases) {
    Reply r = Do("POST", "/auth/token/", {{"Content-Type", tc.content_type}}, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " → " << r.body;
    EXPECT_EQ(J(r), (nlohmann::json{{"error", tc.error}})) << tc.body;
  }
  auto failed = Events("api_key_exchange_failure");
  // These are the two rows answered with 401; the 400 answers leave no trace in the log.
  ASSERT_EQ(failed.size(), 2u) << "only refused credentials are recorded";

  // A key whose tenant is gone validates but gets no token.
  Must(db_.Tenant().DeleteOneID(tenant_->ID).Exec(ctx_));
  Reply r = Exchange(id, secret);
  // The credentials are right, so this is not a 401: the token needs a tenant to name and there is
  // none.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(J(r)["error"], "could not issue token");
}

// A credential the guard could not check is the server's failure, never a
// refusal: a closed database answers 503, one that cannot run the lookup 500.
TEST_F(APIKeyTest, FailedCredentialLookupsAreNotRefusals) {
  nlohmann::json k = Create();
  const std::string id = k["key_id"], secret = k["secret"];
  // Fetched while the database still works, so the later failures cannot be blamed on the
  // credentials.
  const std::string bearer = "Bearer " + J(Exchange(id, secret)).value("access_token", "");
  struct Case {
    const char* what;
    // A function rather than a client, so that each database is opened in its own pass of the
    // loop.
    std::function<data::Client()> open;
    int status;
  } databases[] = {
      {"closed", [] {
         // Opened and then closed, which leaves a client whose lookups cannot reach a database.
         // The other case stays open but has no tables to query.
         auto db = data::Client::Open("sqlite3", ":memory:").value();
         (void)db.Close();
         return db;
       }, 503},
      {"without tables", [] { return data::Client::Open("sqlite3", ":memory:").value(); }, 500},
  };
  for (const Case& tc : databases) {
    SCOPED_TRACE(tc.what);
    data::Client broken = tc.open();
    SetAuthDatabase(broken);
    // Without this a state kept from the working database could answer for the key, and the lookup
    // under test would not run.
    ak::ForgetKeyStates();
    // One request for each kind of credential. The differing messages show which lookup failed.
    const std::pair<Headers, std::string> requests[] = {
        {{{"Authorization", Basic(id, secret)}}, "failed to validate api key"},
        {{{"Authorization", bearer}}, "failed to load org for bearer token"},
        {{{"sessionid", "no-such-session"}}, "failed to validate session token"},
    };
    for (const auto& [headers, error] : requests) {
      Reply r = Do("GET", "/whoami/", headers);
      EXPECT_EQ(r.status, tc.status) << error << " → " << r.body;
      EXPECT_EQ(J(r), (nlohmann::json{{"error", error}}));
    }
  }
  // The same credentials pass again once the database answers.
  SetAuthDatabase(db_);
  // The failed lookups left nothing behind against the key or the token: both pass without being
  // issued anew.
  EXPECT_EQ(Do("GET", "/whoami/", {{"Authorization", Basic(id, secret)}}).status, 200);
  EXPECT_EQ(Do("GET", "/whoami/", {{"Authorization", bearer}}).status, 200);
}

}  // namespace
}  // namespace nq::accounts::testing
