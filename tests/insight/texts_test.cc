// The texts insights derive: the contributor line with its pseudonymous code
// and organisation slug, @-mentions, list previews and a node's identity.
#include "core/linelog.h"
#include "data/gen/graph_node.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/attribution.h"
#include "insight/insight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq {
namespace {

// Each pair shows one rule: letters are lowered, a run of spaces or ASCII punctuation becomes one
// hyphen, and hyphens at the ends are dropped. Letters outside ASCII vanish without leaving a
// hyphen, so "Ünïcödé" gives "ncd" and a name wholly in such letters gives an empty slug, which
// callers have to expect.
TEST(Slugify, DerivesASlugOfAtMostFortyCharacters) {
  struct Case {
    std::string name, slug;
  };
  // This text has 51 characters, and its first 40 are 39 a's and the hyphen. The expected slug has
  // only 39, so the trailing hyphen must be trimmed after the cut, not just before it.
  const std::string forty_ninth = std::string(39, 'a') + "-b" + std::string(10, 'c');
  for (const Case& c : std::vector<Case>{{"Acme Corp, Inc.", "acme-corp-inc"},
                                         {"my_team  name", "my-team-name"},
                                         {"  --Ünïcödé--  ", "ncd"},
                                         {"東京", ""},
                                         {forty_ninth, std::string(39, 'a')},
                                         {std::string(45, 'z'), std::string(40, 'z')}}) {
    EXPECT_EQ(attribution::Slugify(c.name), c.slug) << c.name;
  }
}

// The last argument of Build is the viewer's tenant: equal to the contributor's tenant it means
// inside, otherwise outside. The steps change the same key, tenant and user as they go, so their
// order matters.
TEST(Attribution, ShowsTheUserNameInsideAndTheCodeOutsideUnderTheCodePolicy) {
  attribution::Key key;
  key.SetSalt("k1");
  data::Tenant acme;
  acme.ID = Uuid::New();
  acme.Slug = "acme";
  acme.Name = "Acme";
  data::User jdoe;
  jdoe.ID = Uuid::New();
  jdoe.Username = "jdoe";
  const Uuid other = Uuid::New();

  auto own = attribution::Build(key, &acme, &jdoe, "code", acme.ID);
  EXPECT_EQ(own.display, "acme-jdoe");
  EXPECT_FALSE(own.external);
  EXPECT_FALSE(own.redact);

  auto theirs = attribution::Build(key, &acme, &jdoe, "code", other);
  // Five characters of "acme-" and a six-character code make 11. The code starts with a fixed "u",
  // which is why the alphabet check begins at position 6.
  ASSERT_EQ(theirs.display.size(), 11u) << theirs.display;
  EXPECT_EQ(theirs.display.substr(0, 6), "acme-u");
  EXPECT_EQ(theirs.display.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 6), std::string::npos);
  EXPECT_TRUE(theirs.external);
  EXPECT_TRUE(theirs.redact);
  EXPECT_EQ(attribution::Build(key, &acme, &jdoe, "code", other).display, theirs.display);  // stable
  // The comparison under the old salt has to come before this change, because theirs.display was
  // derived with "k1".
  key.SetSalt("k2");
  EXPECT_NE(attribution::Build(key, &acme, &jdoe, "code", other).display, theirs.display);  // a new key, new codes

  // The username policy changes what is displayed but not who counts as external. A default Uuid
  // as the viewer is external too.
  auto named = attribution::Build(key, &acme, &jdoe, "username", other);
  EXPECT_EQ(named.display, "acme-jdoe");
  EXPECT_TRUE(named.external);
  EXPECT_TRUE(attribution::Build(key, &acme, &jdoe, "username", Uuid()).external);

  // Without a username, or without a user at all, the slug stands alone and no hyphen is left
  // hanging.
  jdoe.Username.clear();
  EXPECT_EQ(attribution::Build(key, &acme, &jdoe, "username", other).display, "acme");
  EXPECT_EQ(attribution::Build(key, &acme, nullptr, "code", other).display, "acme");
  // The name cannot supply a slug here, since "東京" slugifies to an empty text, so only the
  // username remains.
  acme.Slug.clear();
  acme.Name = "東京";
  jdoe.Username = "jdoe";
  EXPECT_EQ(attribution::Build(key, &acme, &jdoe, "username", other).display, "jdoe");
  auto none = attribution::Build(key, nullptr, nullptr, "code", other);
  // Joining the three texts lets one comparison show that each of them is empty.
  EXPECT_EQ(none.display + none.tenant_slug + none.tenant_name, "");
  EXPECT_TRUE(none.external);

  attribution::Key unset;  // never set: codes are still six characters and stable
  EXPECT_EQ(attribution::Code(unset, jdoe.ID).size(), 6u);
  EXPECT_EQ(attribution::Code(unset, jdoe.ID), attribution::Code(unset, jdoe.ID));
}

// A failed configuration read must still leave a usable salt. Two keys set from the same failure
// differ, so the fallback is not a constant.
TEST(Attribution, TheKeyIsNeverEmptyAndNeverLogged) {
  std::string log;
  // The writer holds a reference to the local log, so it must be removed at the end of the test,
  // before that string is destroyed.
  linelog::SetWriter([&log](std::string_view line) { log.append(line); });
  attribution::Key key;
  attribution::SetSaltFrom(key, Result<std::shared_ptr<data::PlatformConfig>>(NewError("database is locked")));
  const std::string first = key.Current();
  EXPECT_EQ(first.size(), 64u);
  attribution::Key again;
  attribution::SetSaltFrom(again, Result<std::shared_ptr<data::PlatformConfig>>(NewError("database is locked")));
  EXPECT_NE(again.Current(), first);
  EXPECT_NE(log.find("the platform configuration cannot be read: database is locked"), std::string::npos) << log;
  EXPECT_EQ(log.find(first), std::string::npos);

  auto cfg = std::make_shared<data::PlatformConfig>();
  cfg->AttributionSalt = "stored-salt";
  // Clearing the log first means the emptiness check below covers only the successful read, which
  // should report nothing.
  log.clear();
  // This key already holds a fallback salt, and a later successful read replaces it.
  attribution::SetSaltFrom(key, Result<std::shared_ptr<data::PlatformConfig>>(cfg));
  EXPECT_EQ(key.Current(), "stored-salt");
  EXPECT_EQ(log, "");
  linelog::SetWriter(nullptr);
}

// The domain is compared without regard to case and as a whole, so a subdomain of a free provider
// does not count. A text without an at sign has no domain, even if it looks like one.
TEST(Attribution, FreeProvidersAreFoundByTheDomainAfterTheLastAtSign) {
  EXPECT_TRUE(attribution::IsFreeProvider("someone@GMAIL.com"));
  EXPECT_TRUE(attribution::IsFreeProvider("a@b@gmail.com"));
  EXPECT_FALSE(attribution::IsFreeProvider("gmail.com"));
  EXPECT_FALSE(attribution::IsFreeProvider("someone@"));
  EXPECT_FALSE(attribution::IsFreeProvider("someone@mail.gmail.com"));
  EXPECT_FALSE(attribution::IsFreeProvider("someone@example.com"));
}

// Handles come out in lower case, once each, in the order they first appear. They need two
// characters, start with a letter or digit, and are cut at 40. An at sign directly after a letter,
// digit or underscore starts none, which excludes mail addresses. A closing full stop stays part
// of the handle, as in "bob.".
TEST(Mentions, HandlesFollowTheirRules) {
  struct Case {
    std::string text;
    std::vector<std::string> handles;
  };
  for (const Case& c : std::vector<Case>{
           {"@Alice and @alice, then @bob.", {"alice", "bob."}},
           {"mail x@example.com", {}},
           {"@a alone", {}},
           {"@ab@cd together", {"ab"}},
           {"(@carol-x) _@dave", {"carol-x"}},
           {"@" + std::string(45, 'e'), {std::string(40, 'e')}},
           {"@-x @9z", {"9z"}},
       }) {
    EXPECT_EQ(insight::ParseMentions(c.text), c.handles) << c.text;
  }
}

TEST(Preview, TakesTheSummaryElseTheReportWithoutCodeCutAt280) {
  // A blank summary counts as missing, and a report that is nothing but code leaves no preview.
  EXPECT_EQ(insight::Preview("  ", "```\ncode only\n```"), "");
  EXPECT_EQ(insight::Preview("  short  ", "report"), "short");
  // Only the code span is removed, so the spaces on both sides of it stay and meet.
  EXPECT_EQ(insight::Preview("", "see `x` here"), "see  here");
  // This is 281 characters but 282 bytes. The limit counts characters: a cut after 280 bytes would
  // split the two-byte "é". The ellipsis comes on top of the 280.
  const std::string long_summary = std::string(279, 'a') + "é" + "b";
  EXPECT_EQ(insight::Preview(long_summary, ""), std::string(279, 'a') + "é" + "\u2026");
  // 300 characters are still short and 301 are long. Fenced code is left out of the count, so 400
  // characters inside a fence stay short.
  EXPECT_EQ(insight::ClassifyForm(std::string(301, 'x')), "long");
  EXPECT_EQ(insight::ClassifyForm(std::string(300, 'x')), "short");
  EXPECT_EQ(insight::ClassifyForm("```\n" + std::string(400, 'x') + "\n```"), "short");
}

// A file prefers its hash even when a value is present, while a type without a preference of its
// own falls back to other properties. A number such as 5 is not taken as text, and when nothing
// fits both field and value are empty.
TEST(PrimaryIdentity, PrefersTheTypesPropertyThenTheFirstTextOfFour) {
  struct Case {
    std::string type;
    nlohmann::json props;
    std::string field, value;
  };
  for (const Case& c : std::vector<Case>{
           {"hbi", {{"value", "abc"}, {"name", "n"}}, "value", "abc"},
           {"nbi", {{"name", "n1"}}, "name", "n1"},
           {"nbi", {{"value", 5}}, "", ""},
           {"file", {{"value", "v"}, {"hash", "h"}}, "hash", "h"},
           {"cluster", {{"name", "Bears"}}, "name", "Bears"},
           {"tool", {{"indicator_type", "ip"}}, "indicator_type", "ip"},
           {"tool", nlohmann::json::object(), "", ""},
       }) {
    data::GraphNode n;
    n.TypeName = c.type;
    n.Properties = c.props;
    auto [field, value] = insight::PrimaryIdentity(n);
    EXPECT_EQ(field, c.field) << c.type << " " << c.props;
    EXPECT_EQ(value, c.value) << c.type << " " << c.props;
  }
}

}  // namespace
}  // namespace nq
