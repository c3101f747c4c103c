// The built-in skills and rubrics at start-up, on each database: the first
// start writes seven skills and four rubrics as system rows, a second start
// writes none, and a row whose stored digest no longer matches its embedded
// file is the only one rewritten.
#include "e2e_session.h"

#include <gtest/gtest.h>

#include <string>

namespace nq::e2e {
namespace {

class SkillsCatalogE2E : public BackendTest {};

// name|digest|updated_at of every system row of `table`, one per line, by name.
std::string SystemRows(const BackendServer& s, const std::string& table) {
  return s.Sql("SELECT name || '|' || embedded_hash || '|' || updated_at FROM " + table +
               " WHERE " + (table == "skills" ? "skill_tenant" : "verifier_rubric_tenant") +
               " IS NULL AND source = 'system' ORDER BY name");
}

TEST_P(SkillsCatalogE2E, BuiltinsLoadOnceAndAChangedFileRewritesOnlyItsRow) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_EQ(s.Sql("SELECT name FROM skills WHERE skill_tenant IS NULL ORDER BY name"),
            "auto-link\ndraft-insight\nenrich-indicator\ningest-osint-blog\nnqql-copilot\nsuggest-hunts\n"
            "triage-new-intel");
  EXPECT_EQ(s.Sql("SELECT name || ':' || model_class FROM verifier_rubrics WHERE verifier_rubric_tenant IS NULL "
                  "ORDER BY name"),
            "enrichment-quality:balanced\ningest-quality:balanced\ninsight-quality:balanced\n"
            "nqql-translation:balanced");
  // The stored front matter keeps the harness the engine rebuilds the skill from.
  // (PostgreSQL answers its JSON with blanks between the tokens.)
  std::string fm = s.Sql("SELECT frontmatter FROM skills WHERE name = 'ingest-osint-blog'");
  std::erase(fm, ' ');
  for (const char* want : {"\"max_retries\":2", "\"version\":\"0.1.0\"", "\"model_class\":\"best\"",
                           "\"tools_used\":[\"fetch_url\",\"run_nqql_query\"]", "\"provenance_writes\":true",
                           "{\"llm_judge\":\"ingest-quality\"}"})
    EXPECT_NE(fm.find(want), std::string::npos) << want << " in " << fm;
  EXPECT_EQ(s.process().Stderr().find("tavik skill sync"), std::string::npos) << s.process().Stderr();
  EXPECT_EQ(s.process().Stderr().find("tavik rubric sync"), std::string::npos) << s.process().Stderr();

  const std::string skills = SystemRows(s, "skills"), rubrics = SystemRows(s, "verifier_rubrics");
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  EXPECT_EQ(SystemRows(s, "skills"), skills) << "a second start writes no skill row";
  EXPECT_EQ(SystemRows(s, "verifier_rubrics"), rubrics) << "nor a rubric row";

  // As after a build whose file of nqql-copilot changed: only that row is rewritten.
  s.Sql("UPDATE skills SET embedded_hash = 'stale', body_markdown = 'old' WHERE name = 'nqql-copilot'");
  s.Sql("UPDATE verifier_rubrics SET embedded_hash = 'stale' WHERE name = 'ingest-quality'");
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  EXPECT_NE(s.Sql("SELECT body_markdown FROM skills WHERE name = 'nqql-copilot'"), "old");
  const std::string after = SystemRows(s, "skills"), rubrics_after = SystemRows(s, "verifier_rubrics");
  auto line_of = [](const std::string& rows, const std::string& name) {
    size_t at = rows.find(name + "|");
    return at == std::string::npos ? std::string() : rows.substr(at, rows.find('\n', at) - at);
  };
  // "name|digest|" of a row line: what the rewrite restores, without the time it was written.
  auto digest_of = [&](const std::string& rows, const std::string& name) {
    std::string line = line_of(rows, name);
    return line.substr(0, line.rfind('|'));
  };
  for (const char* name : {"auto-link", "draft-insight", "enrich-indicator", "ingest-osint-blog", "suggest-hunts",
                           "triage-new-intel"})
    EXPECT_EQ(line_of(after, name), line_of(skills, name)) << name << " stays untouched";
  EXPECT_EQ(digest_of(after, "nqql-copilot"), digest_of(skills, "nqql-copilot")) << "the embedded file's digest again";
  for (const char* name : {"enrichment-quality", "insight-quality", "nqql-translation"})
    EXPECT_EQ(line_of(rubrics_after, name), line_of(rubrics, name)) << name;
  EXPECT_EQ(digest_of(rubrics_after, "ingest-quality"), digest_of(rubrics, "ingest-quality"));
}

TEST_P(SkillsCatalogE2E, ATenantRowOfABuiltinNameIsLeftAlone) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string tenant = s.Sql("SELECT id FROM tenants WHERE signing_public_key IS NOT NULL");
  ASSERT_EQ(tenant.size(), 36u) << tenant;
  const std::string id = "0b7f3a52-5a1e-4c3e-9f57-3d8b9c2e1a10";
  s.Sql("INSERT INTO skills (id, created_at, updated_at, tlp, archived, name, version, body_markdown, frontmatter, "
        "source, skill_tenant) SELECT '" + id + "', created_at, updated_at, tlp, archived, name, '9.9.9', 'ours', "
        "frontmatter, 'tenant', '" + tenant + "' FROM skills WHERE name = 'nqql-copilot'");
  s.Sql("UPDATE skills SET embedded_hash = 'stale' WHERE name = 'nqql-copilot' AND skill_tenant IS NULL");
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  EXPECT_EQ(s.Sql("SELECT version || '|' || body_markdown || '|' || source FROM skills WHERE id = '" + id + "'"),
            "9.9.9|ours|tenant");
  EXPECT_EQ(s.Sql("SELECT count(*) FROM skills WHERE name = 'nqql-copilot'"), "2");
}

// A key stored in the clear (before sealing existed) is sealed by the next
// start, for its tenant; a sealed one is left as it is.
TEST_P(SkillsCatalogE2E, APlainProviderKeyIsSealedAtStartUp) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string tenant = s.Sql("SELECT id FROM tenants WHERE signing_public_key IS NOT NULL");
  ASSERT_EQ(tenant.size(), 36u) << tenant;
  s.Sql("INSERT INTO provider_configs (id, created_at, updated_at, tlp, archived, provider, api_key, last_test_ok, "
        "provider_config_tenant) SELECT '5d1c0f8e-2b7a-4f3e-8a61-0c9d7e6b5a41', created_at, updated_at, tlp, archived, "
        "'anthropic', 'sk-ant-plain', false, id FROM tenants WHERE id = '" + tenant + "'");
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  const std::string sealed = s.Sql("SELECT api_key FROM provider_configs");
  EXPECT_EQ(sealed.rfind("nqenc:v1:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find("sk-ant-plain"), std::string::npos);
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  EXPECT_EQ(s.Sql("SELECT api_key FROM provider_configs"), sealed) << "a sealed key is not sealed again";
}

INSTANTIATE_TEST_SUITE_P(Backends, SkillsCatalogE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
