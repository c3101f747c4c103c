// The run store, the skill catalog, provenance and sealed provider keys on
// each database.
#include "aiskills/bundle.h"
#include "aiskills/catalog.h"
#include "aiskills/keyseal.h"
#include "aiskills/provenance.h"
#include "aiskills/store.h"
#include "data/data_fixture.h"
#include "data/gen/provider_config.h"
#include "data/gen/skill.h"
#include "data/gen/tenant.h"

#include <gtest/gtest.h>

#include <map>

namespace nq::aiskills {
namespace {

namespace rt = tavik::runtime;
using data::testing::DataTest;

std::shared_ptr<const fedcrypto::Ed25519Key> NewKey() { return fedcrypto::Ed25519Key::Generate().value(); }

class AiSkillsTest : public DataTest {
 protected:
  // A skip or a fatal failure in the base SetUp returns from that function alone. Without the
  // check here, this one would go on to use a client that may not be ready.
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mine_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    // The second tenant is there for the isolation checks: what belongs to mine_ must not open,
    // shadow or confirm anything for theirs_.
    theirs_ = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
    store_ = std::make_unique<Adapter>(client_);
  }
  // Builds a run with a fresh id, so that one test can store several. The user id is deliberately
  // no UUID, to exercise how the store treats it.
  rt::Run NewRun(std::string input = "{\"a\":1}") {
    rt::Run r;
    r.id = Uuid::New().String();
    r.tenant_id = mine_.String();
    r.user_id = "not-a-uuid";
    r.skill_name = "nqql-copilot";
    r.status = "queued";
    r.provider = "anthropic";
    r.input = std::move(input);
    return r;
  }
  Uuid mine_, theirs_;
  std::unique_ptr<Adapter> store_;
};

TEST(KeySealer, SealsPerTenantAndSigningKey) {
  auto key = NewKey();
  // The sealer gets its signing key through this callback, which captures the variable by
  // reference. Assigning to key later in the test therefore changes the key in use without
  // building a new sealer.
  KeySealer sealer([&key] { return key; });
  const Uuid a = Uuid::New(), b = Uuid::New();
  auto one = sealer.Encrypt("sk-secret", a).value(), two = sealer.Encrypt("sk-secret", a).value();
  EXPECT_TRUE(one.starts_with("nqenc:v1:")) << one;
  EXPECT_NE(one, two) << "a fresh nonce every time";
  EXPECT_EQ(sealer.Decrypt(one, a).value(), "sk-secret");
  EXPECT_EQ(sealer.Decrypt(two, a).value(), "sk-secret");
  EXPECT_EQ(sealer.Encrypt(one, a).value(), one) << "sealing twice is harmless";

  // The prefix decides the path. Text without it, including the empty string, is returned as
  // stored. With it, the rest is decoded, checked for length and opened, and each of these stages
  // has its own error. Nothing after the prefix is too short, "***" does not decode, and another
  // tenant's value fails to open. want_value counts only where want_error is empty.
  struct Case {
    std::string stored;
    Uuid tenant;
    std::string want_value, want_error;
  } cases[] = {
      {one, b, "", "tavikadapter: decrypt api_key: "},
      {"", a, "", ""},
      {"sk-plain", a, "sk-plain", ""},
      {"nqenc:v1:", a, "", "tavikadapter: api_key ciphertext too short"},
      {"nqenc:v1:***", a, "", "tavikadapter: decode api_key: "},
  };
  for (const auto& c : cases) {
    auto got = sealer.Decrypt(c.stored, c.tenant);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.stored << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_value);
    } else {
      ASSERT_FALSE(got.ok()) << c.stored;
      // Only the start of the message is compared, because some of the expected texts end in a
      // colon and are followed by the underlying cause.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    }
  }
  key = NewKey();
  EXPECT_FALSE(sealer.Decrypt(one, a).ok()) << "another signing key does not open it";
  // With no signing key loaded, Encrypt fails and does not hand the plain key back for storing.
  key = nullptr;
  EXPECT_EQ(sealer.Encrypt("sk", a).error().Message(),
            "tavikadapter: signing key not loaded; cannot encrypt provider api_key");
}

TEST_P(AiSkillsTest, ResolveProviderConfigOpensTheKeyAndGivesTheHostedCredentialToNqOnly) {
  auto key = NewKey();
  KeySealer sealer([&key] { return key; });
  // This must run before the row is created, since it checks the error for a tenant that has no
  // configuration at all.
  EXPECT_EQ(ResolveProviderConfig(ctx_, client_, sealer, "cred", mine_).error().Message(),
            "tavikadapter: tenant " + mine_.String() + " has no provider configured");
  auto row = Must(client_.ProviderConfig()
                      .Create()
                      .SetTenantID(mine_)
                      .SetProvider("nq")
                      .SetAPIKey(sealer.Encrypt("sk-1", mine_).value())
                      .SetModelMap(nlohmann::json{{"huge", "m-huge"}})
                      .Save(ctx_));
  auto cfg = ResolveProviderConfig(ctx_, client_, sealer, "cred", mine_).value();
  EXPECT_EQ(cfg.api_key, "sk-1");
  EXPECT_EQ(cfg.model_map, (std::map<std::string, std::string>{{"huge", "m-huge"}}));
  // The credential travels in extras, apart from the tenant's own api_key. It is added when the
  // provider is nq and the credential is not empty; the two checks that follow break one of these
  // conditions each.
  EXPECT_EQ(cfg.extras, (std::map<std::string, std::string>{{"service_credential", "cred"}}));
  EXPECT_TRUE(ResolveProviderConfig(ctx_, client_, sealer, "", mine_).value().extras.empty());
  // Changing the provider on the same row leaves everything else equal, so the empty extras can
  // only come from the provider name. A credential for the hosted service must not be passed to
  // another provider.
  Must(row->Update().SetProvider("anthropic").Save(ctx_));
  EXPECT_TRUE(ResolveProviderConfig(ctx_, client_, sealer, "cred", mine_).value().extras.empty());
}

TEST_P(AiSkillsTest, PlainKeysAreSealedOnceForTheirTenant) {
  auto key = NewKey();
  KeySealer sealer([&key] { return key; });
  Must(client_.ProviderConfig().Create().SetTenantID(mine_).SetProvider("openai").SetAPIKey("sk-plain").Save(ctx_));
  Must(client_.ProviderConfig().Create().SetTenantID(theirs_).SetProvider("openai").SetAPIKey("").Save(ctx_));
  // The count covers rows that were rewritten. The empty key of the other tenant is left out,
  // giving 1 and not 2, and the second pass finds the remaining key sealed already and gives 0, so
  // the pass can be repeated.
  EXPECT_EQ(SealPlainKeys(ctx_, client_, sealer), 1);
  EXPECT_EQ(SealPlainKeys(ctx_, client_, sealer), 0);
  auto stored = Must(client_.ProviderConfig().Query().Where(data::providerconfig::Provider.EQ("openai")).All(ctx_));
  for (const auto& r : stored) {
    // The query returns the rows of both tenants; the other one holds an empty key and would fail
    // the prefix check.
    if (*r->FkProviderConfigTenant() != mine_) continue;
    EXPECT_TRUE(r->APIKey.starts_with("nqenc:v1:")) << r->APIKey;
    EXPECT_EQ(sealer.Decrypt(r->APIKey, mine_).value(), "sk-plain");
    // The value is bound to its tenant, so copying it into another tenant's row does not make it
    // usable there.
    EXPECT_FALSE(sealer.Decrypt(r->APIKey, theirs_).ok());
  }
}

TEST_P(AiSkillsTest, KeysFollowTheSigningKeyThroughRotations) {
  const Uuid third = Must(client_.Tenant().Create().SetName("third").Save(ctx_))->ID;
  // old_key and new_key are the two sides of the rotation. stray stands for a key that no pass is
  // given, so what it seals can never be opened here.
  auto old_key = NewKey(), new_key = NewKey(), stray = NewKey();
  std::shared_ptr<const fedcrypto::Ed25519Key> key = old_key;
  KeySealer sealer([&key] { return key; });
  // Writes a row sealed under a chosen key and not under the one in force, which is how the test
  // can place a value the sealer itself could not have produced.
  const auto store = [&](const Uuid& tenant, const std::string& plain, const fedcrypto::Ed25519Key& under) {
    Must(client_.ProviderConfig().Create().SetTenantID(tenant).SetProvider("openai")
             .SetAPIKey(KeySealer::SealWith(under, plain, tenant).value()).Save(ctx_));
  };
  // Takes a snapshot of the sealed text by tenant. Sealing uses a fresh nonce, so a value sealed
  // again would differ even under the same key, and two equal snapshots prove that no row was
  // rewritten.
  const auto stored = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : Must(client_.ProviderConfig().Query().All(ctx_))) {
      out[r->FkProviderConfigTenant()->String()] = r->APIKey;
    }
    return out;
  };
  // Gives back either the opened key or the error text, so that one comparison covers success and
  // failure.
  const auto resolve = [&](const KeySealer& with, const Uuid& tenant) {
    auto cfg = ResolveProviderConfig(ctx_, client_, with, "", tenant);
    return cfg.ok() ? cfg->api_key : cfg.error().Message();
  };
  store(mine_, "sk-mine", *old_key);
  store(theirs_, "sk-theirs", *old_key);

  // The rotation's pass, once the new key is in force.
  EXPECT_EQ(Must(ResealKeys(ctx_, client_, *old_key, *new_key)), 2);
  // The rows are already sealed under new_key by now, but the sealer still returned old_key until
  // this assignment. Both have to change before the reads below can succeed.
  key = new_key;
  EXPECT_EQ(resolve(sealer, mine_), "sk-mine");
  EXPECT_EQ(resolve(sealer, theirs_), "sk-theirs");
  EXPECT_EQ(Must(ResealKeys(ctx_, client_, *old_key, *new_key)), 0) << "what opens under the new key is left";

  // A key that opens under neither key fails the whole pass: nothing changes.
  store(third, "sk-third", *stray);
  const auto before = stored();
  // The keys of mine_ and theirs_ do open under new_key and could have been re-sealed; the third
  // one opens under neither. The snapshot comparison below shows that the first two were not left
  // half converted.
  auto failed = ResealKeys(ctx_, client_, *new_key, *NewKey());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("re-sealing provider api_keys: provider api_key of tenant " +
                                                   third.String() + " opens under neither key"))
      << failed.error().Message();
  EXPECT_EQ(stored(), before);

  // A start after a rotation whose pass did not run: the keys archived by
  // rotations open what the key in force does not; a key no key opens stays.
  key = NewKey();
  // The key in force is brand new and opens none of the rows. The first archived key opens none
  // either, so the pass has to go on to new_key, which opens two. The third row is not counted
  // and, unlike in ResealKeys, does not fail the pass.
  EXPECT_EQ(ResealFromArchived(ctx_, client_, sealer, {NewKey(), new_key}), 2);
  EXPECT_EQ(resolve(sealer, mine_), "sk-mine");
  EXPECT_EQ(resolve(sealer, theirs_), "sk-theirs");
  EXPECT_EQ(stored()[third.String()], before.at(third.String()));
  EXPECT_EQ(resolve(sealer, third),
            "tavikadapter: decrypt provider api_key: tavikadapter: decrypt api_key: cipher: message authentication failed");

  // A read that meets a key re-sealed under it waits for the rotation to end
  // and reads the row again.
  Must(client_.ProviderConfig().Delete().Where(data::providerconfig::Tenant.HasWith({data::tenant::ID(third)})).Exec(ctx_));
  // The stray row had to be deleted first, because ResealKeys fails on a value it cannot open and
  // the rows would not have moved to next.
  auto in_force = key, next = NewKey();
  // The rows are now under next while seen still holds the previous key. This is the state a
  // reader meets between the re-sealing and the change of the key in force.
  Must(ResealKeys(ctx_, client_, *in_force, *next));
  std::shared_ptr<const fedcrypto::Ed25519Key> seen = in_force;
  int waited = 0;
  // The second callback is the wait. It changes seen to next, as the end of a rotation would, so
  // the repeated read opens the value. It runs when the first attempt fails, and the count of 1
  // shows that a single wait was enough.
  KeySealer racing([&seen] { return seen; }, [&] {
    ++waited;
    seen = next;
  });
  EXPECT_EQ(resolve(racing, mine_), "sk-mine");
  EXPECT_EQ(waited, 1);
}

TEST_P(AiSkillsTest, RunsStepsAndToolCallsRoundTrip) {
  rt::Run r = NewRun();
  ASSERT_FALSE(store_->CreateRun(ctx_, r));
  auto got = store_->GetRun(ctx_, r.id).value();
  EXPECT_EQ(got.tenant_id, mine_.String());
  EXPECT_EQ(got.user_id, "") << "a user id that is no UUID is not stored";
  EXPECT_EQ(got.input, "{\"a\":1}");
  // An empty object, an array and text that is no JSON all read back as an empty input. CreateRun
  // still succeeds for them, so a caller gets no error to tell it that the input was not kept.
  for (const char* input : {"{}", "[1,2]", "not json"}) {
    rt::Run other = NewRun(input);
    ASSERT_FALSE(store_->CreateRun(ctx_, other));
    EXPECT_EQ(store_->GetRun(ctx_, other.id).value().input, "") << input;
  }
  rt::Run bad = NewRun();
  bad.id = "nope";
  EXPECT_EQ(store_->CreateRun(ctx_, bad).Message().rfind("tavikadapter: invalid run id \"nope\": ", 0), 0u);
  auto missing = store_->GetRun(ctx_, Uuid::New().String());
  ASSERT_FALSE(missing.ok());
  // Absence is matched by the runtime's sentinel error and not by text, so callers can tell a
  // missing run from a database failure.
  EXPECT_TRUE(missing.error().Is(rt::ErrNotFound()));

  r.status = "running";
  r.error = "first attempt failed";
  r.latency_ms = 42;
  r.output = "{\"q\":\"x\"}";
  ASSERT_FALSE(store_->UpdateRun(ctx_, r));
  // The second update carries only a new status. An empty error, a latency of 0 and an empty
  // output count as not given, so the values of the first update survive. As a consequence,
  // UpdateRun cannot be used to clear any of these three.
  r.status = "done";
  r.error.clear();
  r.latency_ms = 0;
  r.output = "";
  ASSERT_FALSE(store_->UpdateRun(ctx_, r));
  got = store_->GetRun(ctx_, r.id).value();
  EXPECT_EQ(got.status, "done");
  EXPECT_EQ(got.error, "first attempt failed") << "an update without an error keeps the stored one";
  EXPECT_EQ(got.latency_ms, 42);
  EXPECT_EQ(got.output, "{\"q\":\"x\"}") << "an update without an output keeps the stored one";
  // A valid answer that is no object is kept as the skill gave it.
  for (const std::string answer : {"[1,\"two\"]", "[]", "\"plain\"", "42"}) {
    r.output = answer;
    ASSERT_FALSE(store_->UpdateRun(ctx_, r));
    EXPECT_EQ(store_->GetRun(ctx_, r.id).value().output, answer);
  }

  // The steps are inserted as 2, 0, 1, so the ascending order checked below has to come from idx
  // and not from the order of insertion.
  for (int idx : {2, 0, 1}) {
    rt::RunStep s;
    s.run_id = r.id;
    s.idx = idx;
    // The prompt is accepted without an error but dropped, so it reads back empty. Code that needs
    // it must take it from somewhere other than the stored step.
    s.system_prompt = "never stored";
    ASSERT_FALSE(store_->CreateRunStep(ctx_, s));
  }
  // A run holds one step per idx. This second step 1 is refused with an error, and the count of 3
  // below confirms that it neither replaced the first nor was added beside it.
  rt::RunStep dup;
  dup.run_id = r.id;
  dup.idx = 1;
  EXPECT_TRUE(store_->CreateRunStep(ctx_, dup).Message().starts_with("tavikadapter: create run step: "));
  auto steps = store_->ListRunSteps(ctx_, r.id).value();
  ASSERT_EQ(steps.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i].idx, i);
    EXPECT_EQ(steps[i].system_prompt, "");
  }
  // Step 1 is recorded before step 0, and the list gives step 0 first, so calls are ordered by
  // step_idx and not by insertion.
  for (auto [step, status] : {std::pair{1, 404}, std::pair{0, 0}}) {
    rt::ToolCallRecord t;
    t.run_id = r.id;
    t.step_idx = step;
    t.tool_name = "fetch_url";
    t.http_status = status;
    ASSERT_FALSE(store_->CreateToolCall(ctx_, t));
  }
  auto calls = store_->ListToolCalls(ctx_, r.id).value();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].step_idx, 0);
  EXPECT_FALSE(calls[0].http_status.has_value()) << "status 0 reads back as none";
  EXPECT_EQ(calls[1].http_status, 404);
}

TEST_P(AiSkillsTest, ATenantSkillShadowsTheSystemRowForThatTenantOnly) {
  // This record has no tenant id, which is what marks a row as the system's. The tenant's own row
  // is created through the client, since the upsert writes system rows.
  rt::SkillRecord sys;
  sys.name = "nqql-copilot";
  sys.version = "0.1.0";
  sys.body_markdown = "system";
  sys.embedded_hash = "h1";
  ASSERT_FALSE(store_->UpsertSystemSkill(ctx_, sys));
  Must(client_.Skill()
           .Create()
           .SetName("nqql-copilot")
           .SetVersion("2")
           .SetBodyMarkdown("ours")
           .SetFrontmatter(nlohmann::json::object())
           .SetTenantID(mine_)
           .Save(ctx_));
  // The lookup prefers the row of the asking tenant and falls back to the system row. A tenant id
  // that does not parse is no error: it matches no tenant row and gets the system one.
  EXPECT_EQ(store_->LookupSkill(ctx_, mine_.String(), "nqql-copilot").value().body_markdown, "ours");
  auto other = store_->LookupSkill(ctx_, theirs_.String(), "nqql-copilot").value();
  EXPECT_EQ(other.body_markdown, "system");
  EXPECT_EQ(other.tenant_id, "");
  EXPECT_EQ(store_->LookupSkill(ctx_, "not-a-uuid", "nqql-copilot").value().body_markdown, "system");
  auto none = store_->LookupSkill(ctx_, mine_.String(), "no-such-skill");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(rt::ErrNotFound()));

  // The same digest writes nothing; another rewrites the system row only.
  sys.body_markdown = "changed";
  // The body differs but the digest is still h1, and the digest alone decides, so the stored body
  // stays "system". Whoever changes a body must change embedded_hash too, or the change is lost
  // without an error.
  ASSERT_FALSE(store_->UpsertSystemSkill(ctx_, sys));
  EXPECT_EQ(store_->LookupSkill(ctx_, theirs_.String(), "nqql-copilot").value().body_markdown, "system");
  sys.embedded_hash = "h2";
  ASSERT_FALSE(store_->UpsertSystemSkill(ctx_, sys));
  EXPECT_EQ(store_->LookupSkill(ctx_, theirs_.String(), "nqql-copilot").value().body_markdown, "changed");
  // The tenant's row has the same name and must survive the upsert; otherwise each refresh of the
  // built-in skills would overwrite the tenants' own versions.
  EXPECT_EQ(store_->LookupSkill(ctx_, mine_.String(), "nqql-copilot").value().body_markdown, "ours");
}

TEST_P(AiSkillsTest, LoadingATreeSkipsWhatIsNoSkillAndReportsTheFirstBadFile) {
  static const std::string good = "---\nname: alpha\ndescription: d\nharness:\n  version: \"1.0\"\n  temperature: 0.2\n---\nbody\n";
  // The tree mixes files that count with files that do not. Under skills, SKILL.md is the one that
  // matters, so the README is passed over without an error, while a SKILL.md without front matter
  // is an error.
  static const embed::File files[] = {
      {"rubrics/nested/deep-rubric.md", "judge"},
      {"rubrics/plain.md", "judge"},
      {"rubrics/notes.txt", "x"},
      {"skills/alpha/README.md", "not a skill"},
      {"skills/alpha/SKILL.md", good},
      {"skills/broken/SKILL.md", "no front matter"},
  };
  const embed::Tree tree(files, std::size(files));
  // The returned error names the broken file by its path, yet the good skill is in the store all
  // the same, as the lookup below shows. A failed load is therefore not a rollback.
  Error e = LoadEmbeddedSkills(ctx_, *store_, &tree, "skills");
  EXPECT_TRUE(e.Message().starts_with("parse skills/broken/SKILL.md: ")) << e.Message();
  auto alpha = store_->LookupSkill(ctx_, "", "alpha").value();
  EXPECT_EQ(alpha.version, "1.0");
  EXPECT_EQ(alpha.source, "system");
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(alpha.embedded_hash.size(), 64u);
  // The YAML front matter is stored as compact JSON with sorted keys. The temperature given in the
  // source does not appear in it, while the harness version does and also fills the record's
  // version field.
  EXPECT_EQ(alpha.frontmatter, "{\"description\":\"d\",\"harness\":{\"version\":\"1.0\"},\"name\":\"alpha\"}");
  EXPECT_EQ(store_->LookupSkill(ctx_, "", "README").error().Is(rt::ErrNotFound()), true);
  // A rubric is named after its file without directory or extension, so
  // rubrics/nested/deep-rubric.md is found as deep-rubric. The .txt file is ignored and is no
  // error. These rubrics name no model class, and "balanced" is filled in.
  ASSERT_FALSE(LoadEmbeddedRubrics(ctx_, *store_, &tree, "rubrics"));
  EXPECT_EQ(store_->LookupVerifierRubric(ctx_, "", "deep-rubric").value().model_class, "balanced");
  EXPECT_TRUE(store_->LookupVerifierRubric(ctx_, "", "plain").ok());
  EXPECT_FALSE(store_->LookupVerifierRubric(ctx_, "", "notes").ok());
  EXPECT_EQ(LoadEmbeddedSkills(ctx_, *store_, nullptr, "").Message(), "tavikadapter: LoadEmbeddedSkills nil rootFS");
}

TEST_P(AiSkillsTest, TheBuiltinSkillsParseWithTheirRetryBudgets) {
  ASSERT_FALSE(LoadEmbeddedSkills(ctx_, *store_, &SkillFiles(), "skills"));
  for (const char* name : {"auto-link", "draft-insight", "enrich-indicator", "ingest-osint-blog", "nqql-copilot",
                           "suggest-hunts", "triage-new-intel"}) {
    // The empty tenant id asks for the system row, which is where the loader puts the built-in
    // skills.
    auto rec = store_->LookupSkill(ctx_, "", name);
    ASSERT_TRUE(rec.ok()) << name;
    auto fm = nlohmann::json::parse(rec->frontmatter);
    // ingest-osint-blog is the one skill in the list with two retries; the others have one. On a
    // json value that is not const, operator[] gives null for a missing key, so an absent field
    // fails the comparison and does not throw.
    EXPECT_EQ(fm["harness"]["max_retries"], std::string(name) == "ingest-osint-blog" ? 2 : 1) << name;
    EXPECT_EQ(fm["harness"]["version"], "0.1.0") << name;
    EXPECT_EQ(fm["harness"]["verifiers"][0]["deterministic"], "output_matches_schema") << name;
  }
}

TEST_P(AiSkillsTest, ProvenanceRowsConfirmARunForItsTenantOnly) {
  const std::string run = Uuid::New().String();
  // A run without provenance rows is an ordinary false and not an error, so the result can be read
  // with value().
  EXPECT_FALSE(RunConfirmed(ctx_, client_, run, mine_).value());
  // Version, provider and model are left unset on purpose. The stored JSON below still has their
  // keys with empty strings, so a reader can count on the keys being there.
  SkillProvenance p{.resource_id = Uuid::New(), .tenant_id = mine_, .skill_name = "enrich-indicator", .run_id = run};
  auto row = RecordSkillProvenance(ctx_, client_, "GraphNode", "graph:write", "", p).value();
  EXPECT_EQ(row->Provenance, (nlohmann::json{{"source", "skill"}, {"skill_name", "enrich-indicator"},
                                             {"skill_version", ""}, {"run_id", run}, {"provider", ""},
                                             {"resolved_model", ""}}));
  EXPECT_EQ(row->ImmudbTxID, 0);
  EXPECT_TRUE(RunConfirmed(ctx_, client_, run, mine_).value());
  // The same run id under another tenant is not confirmed, so the lookup has to match the tenant
  // as well as the id.
  EXPECT_FALSE(RunConfirmed(ctx_, client_, run, theirs_).value());
  std::string upper = run;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(RunConfirmed(ctx_, client_, upper, mine_).value()) << "the run id is compared as text";
  // Without a run id the row could never be found by RunConfirmed, so it is refused before
  // anything is stored.
  p.run_id.clear();
  EXPECT_EQ(RecordSkillProvenance(ctx_, client_, "GraphNode", "graph:write", "", p).error().Message(),
            "tavikadapter: provenance requires run_id + skill_name");
}

TEST(ModelMap, DefaultsPerProviderAndFreshCopies) {
  EXPECT_EQ(ModelMapFor("nq"), (std::map<std::string, std::string>{
                                   {"balanced", "nq-balanced"}, {"best", "nq-best"}, {"fast", "nq-fast"},
                                   {"vision", "nq-vision"}}));
  auto openai = ModelMapFor("openai");
  EXPECT_EQ(openai["best"], "gpt-5");
  EXPECT_EQ(openai["vision"], "gpt-5");
  // The map is changed and then requested again. If ModelMapFor shared its defaults with callers,
  // one caller's override would leak into the next.
  openai["best"] = "changed";
  EXPECT_EQ(ModelMapFor("openai")["best"], "gpt-5");
  // An unknown provider gives an empty map and not an error, so a caller has to handle a model
  // class without an entry.
  EXPECT_TRUE(ModelMapFor("other").empty());
}

// A TEST_P body does not run until its suite is instantiated, which this macro does for the data
// backends. The plain TEST cases above need no database and run once.
NQ_DATA_BACKENDS(AiSkillsTest);

}  // namespace
}  // namespace nq::aiskills
