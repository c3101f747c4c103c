// The catalog pulled from the broker: the signed canonical form, the type
// definitions an entry may carry, every way an entry changes the table, and
// whole passes against the fake broker (cursor, refused entries, the notary
// key fetched again when the broker replaced it, or not at all).
#include "catalog/builtin.h"
#include "catalog/sync.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/tenant.h"
#include "broker_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nq::schemacatalog {
namespace {

using data::testing::DataTest;
using nlohmann::json;
namespace cgs = data::communitygraphschema;

// Tests the catalog sync from the inside out: first the signed bytes and the decoding of
// definitions, then Apply with one entry against a prepared table, then RunOnce over HTTP against
// the fake broker. In a whole pass the tenant's stored cursor sets since_tx, each entry is either
// applied, refused or left without effect, and the new cursor is stored on the tenant. A pass that
// ends in an error stores no cursor, so the same entries are asked for again. This definition text
// is valid and is shared by all three levels.
const char* kDefs = R"({"nodes":[{"name":"incident_x","properties":[{"name":"title","type":"string"}]}],"edges":[]})";

TEST(CatalogForm, CanonicalBytesJoinTheSignedFieldsAsDelivered) {
  CatalogEntry e;
  e.catalog_id = "veris";
  e.revision = 3;
  e.name = "VERIS";
  e.description = "d";
  e.type_definitions = "{}";
  // The transaction number and the signature are filled in to show that neither reaches the
  // canonical bytes.
  e.tx_id = 99;
  e.signature = "ignored";
  EXPECT_EQ(CanonicalBytes(e), "veris|3|VERIS|d|{}|0");
  // Counted by field with its bar: 6 for veris, 2 for the revision, 6 for VERIS, 2 for the
  // description, 3 for the braces and 1 for the closing flag, 20 in all.
  EXPECT_EQ(CanonicalBytes(e).size(), 20u);
  e.withdrawn = true;
  // A bar within a field and a blank within the definitions go in just as delivered, and withdrawn
  // turns the last field from 0 to 1.
  e.description = "a|b";
  e.type_definitions = "{ }";
  EXPECT_EQ(CanonicalBytes(e), "veris|3|VERIS|a|b|{ }|1");
}

TEST(CatalogForm, TypeDefinitionTexts) {
  // The prefix names the stage that refused the text. Broken JSON and a JSON array both stop at
  // decode, nodes given as an object stops at parse, and a well-shaped node with an empty name
  // gets as far as validate.
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {kDefs, ""},
      {"{nope", "decode type_definitions: "},
      {"[1]", "decode type_definitions: "},
      {R"({"nodes":{}})", "parse type_definitions: "},
      {R"({"nodes":[{"name":""}],"edges":[]})", "validate type_definitions: "},
  };
  for (const auto& c : cases) {
    auto got = DecodeTypeDefs(c.text);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      // This also holds for the empty text and for null, so a caller gets an object to work with
      // in each accepted case.
      EXPECT_TRUE(got->is_object()) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error_prefix)) << c.text;
    }
  }
  EXPECT_EQ(DecodeTypeDefs(kDefs).value(), json::parse(kDefs)) << "the object as parsed, not a normal form";
}

class ApplyTest : public DataTest {
 protected:
  // The signature is plain text built from the revision, so Entry(2, false) carries "sig-2" and a
  // test can tell which entry a row was written from. Apply accepts it, which shows that checking
  // signatures is not its task but has to happen before it is called.
  static CatalogEntry Entry(int64_t revision, bool withdrawn, const std::string& name = "VERIS") {
    CatalogEntry e;
    e.catalog_id = "veris";
    e.revision = revision;
    e.name = name;
    e.description = "from the catalog";
    e.type_definitions = kDefs;
    e.withdrawn = withdrawn;
    e.signature = "sig-" + std::to_string(revision);
    return e;
  }
  // Finds the built-in by its catalog ID and returns an empty schema if there is none.
  static community::BuiltinSchema Veris() {
    for (auto& b : community::Builtins())
      if (b.catalog_id == "veris") return b;
    return {};
  }
  std::vector<data::CommunityGraphSchemaPtr> Rows() {
    return Must(client_.CommunityGraphSchema().Query().Order(cgs::CreatedAt.Asc()).All(ctx_));
  }
};

// Every row of the table of what an entry does to the rows before it.
TEST_P(ApplyTest, EveryKindOfRowBeforeAndEntry) {
  // A template row is local and has the built-in's name, description and definitions. An edited
  // local row differs from it in the definitions alone, and that is enough for the catalog to
  // leave it as it is. The three catalog kinds hold a revision below, equal to or above that of
  // the entry.
  enum class Before { kNone, kTemplate, kEditedLocal, kCatalogLower, kCatalogEqual, kCatalogHigher };
  // The counts of rows and the two result flags are checked in every case, while published_after
  // and defs_replaced are read only when the entry was applied. A withdrawal that changes a row
  // sets both applied and counted_withdrawn.
  struct Case {
    const char* label;
    Before before;
    bool withdrawn;
    bool applied, counted_withdrawn;
    size_t rows_after;
    bool published_after;
    bool defs_replaced;  // the catalog row holds the entry's definitions
  } cases[] = {
      {"none, published", Before::kNone, false, true, false, 1, true, true},
      {"none, withdrawn", Before::kNone, true, false, false, 0, false, false},
      {"template, published", Before::kTemplate, false, true, false, 1, true, true},
      {"template, withdrawn", Before::kTemplate, true, true, true, 1, false, false},
      {"edited local row, published", Before::kEditedLocal, false, true, false, 2, true, true},
      {"edited local row, withdrawn", Before::kEditedLocal, true, false, false, 1, false, false},
      {"older catalog row, published", Before::kCatalogLower, false, true, false, 1, true, true},
      {"older catalog row, withdrawn", Before::kCatalogLower, true, true, true, 1, false, false},
      {"same revision, published", Before::kCatalogEqual, false, false, false, 1, false, false},
      {"same revision, withdrawn", Before::kCatalogEqual, true, false, false, 1, false, false},
      {"newer catalog row, published", Before::kCatalogHigher, false, false, false, 1, false, false},
      {"newer catalog row, withdrawn", Before::kCatalogHigher, true, false, false, 1, false, false},
  };
  // Differs from kDefs, so the checks can tell kept definitions from replaced ones.
  const json old_defs = json::parse(R"({"nodes":[{"name":"old_t"}],"edges":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one database, so each starts by emptying the table; a row left over would
    // upset the counts.
    Must(client_.CommunityGraphSchema().Delete().Exec(ctx_));
    auto b = Veris();
    data::CommunityGraphSchemaPtr before;
    auto create = client_.CommunityGraphSchema().Create().SetName("VERIS").SetDescription(b.description);
    switch (c.before) {
      case Before::kNone:
        break;
      case Before::kTemplate:
        before = Must(create.SetTypeDefinitions(b.type_definitions).Save(ctx_));
        break;
      case Before::kEditedLocal:
        before = Must(create.SetTypeDefinitions(old_defs).Save(ctx_));
        break;
      default: {
        // The entry below has revision 2, so rows at 1, 2 and 3 are older, the same and newer.
        // Only the row at 1 may change.
        const int64_t rev = c.before == Before::kCatalogLower ? 1 : c.before == Before::kCatalogEqual ? 2 : 3;
        before = Must(create.SetTypeDefinitions(old_defs).SetOrigin(cgs::OriginZell).SetCatalogID("veris")
                          .SetCatalogRevision(rev).Save(ctx_));
      }
    }
    const CatalogEntry e = Entry(2, c.withdrawn);
    // Apply takes the decoded definitions beside the entry, so the caller decodes first and a text
    // that fails to decode never gets here.
    auto got = Apply(ctx_, client_, DecodeTypeDefs(e.type_definitions).value(), e);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->applied, c.applied);
    EXPECT_EQ(got->withdrawn, c.counted_withdrawn);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.rows_after);
    // A withdrawal with no row before it creates none, and the checks below need at least one row.
    if (rows.empty()) continue;

    // Searched by origin, not by position, because an edited local row stays next to the new
    // catalog row.
    auto catalog = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r->Origin == cgs::OriginZell; });
    if (c.applied) {
      ASSERT_NE(catalog, rows.end());
      const auto& r = **catalog;
      EXPECT_EQ(r.CatalogID, "veris");
      EXPECT_EQ(r.CatalogRevision, 2);
      EXPECT_EQ(r.Signature, "sig-2");
      EXPECT_EQ(r.Description, "from the catalog");
      EXPECT_EQ(r.Published, c.published_after);
      // A template or an older catalog row is taken over in place and keeps its ID. In the other
      // applied cases the catalog row is a new one.
      if (c.before == Before::kTemplate || c.before == Before::kCatalogLower) {
        EXPECT_EQ(r.ID, before->ID) << "the row before is the one that changes";
      }
      // The withdrawn entry carries kDefs too, so this shows that its definitions are ignored
      // while its description, revision and signature are still written.
      if (c.defs_replaced) EXPECT_EQ(r.TypeDefinitions, json::parse(kDefs));
      else EXPECT_EQ(r.TypeDefinitions, before->TypeDefinitions) << "a withdrawal keeps the definitions";
    } else if (before) {
      // The cases that reach this branch expect exactly one row, so the first is the one from
      // before.
      EXPECT_EQ(rows[0]->ID, before->ID);
      EXPECT_EQ(rows[0]->Origin, before->Origin);
      EXPECT_EQ(rows[0]->CatalogRevision, before->CatalogRevision);
      EXPECT_EQ(rows[0]->TypeDefinitions, before->TypeDefinitions);
    }
    // Checked whether or not the entry was applied: the local row keeps its ID and its definitions
    // either way.
    if (c.before == Before::kEditedLocal) {
      auto local = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r->Origin == cgs::OriginLocal; });
      ASSERT_NE(local, rows.end()) << "the administrator's own schema stays local";
      EXPECT_EQ((*local)->ID, before->ID);
      EXPECT_EQ((*local)->TypeDefinitions, old_defs);
    }
  }
}

NQ_DATA_BACKENDS(ApplyTest);

// Whole passes against the fake broker, on each backend.
class RunOnceTest : public testing::BrokerDataTest {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // tested here before the client is used. One Syncer then serves all passes of a test, which is
  // what lets the tests see the notary key being kept between them.
  void SetUp() override {
    BrokerDataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("primary-" + data::testing::UniqueName()).Save(ctx_))->ID;
    syncer_ = std::make_unique<Syncer>(client_, http_, [this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The broker signs the entry unless the fields say sign is false.
  json AddEntry(json fields) { return broker_->Control("catalog/entry", fields); }
  PassResult Pass() { return syncer_->RunOnce(ctx_, broker_->URL(), tenant_); }
  // Reads the tenant again on each call, so the checks see the stored cursor and not an older
  // copy.
  data::TenantPtr Tenant() { return Must(client_.Tenant().Get(ctx_, tenant_)); }
  // Keeps the order of the requests, so back() is the query of the latest pass.
  std::vector<std::string> DeltaQueries() {
    std::vector<std::string> out;
    for (const auto& r : broker_->Requests())
      if (r["path"] == "/catalog/schemas/delta") out.push_back(r["query"]);
    return out;
  }
  int NotaryFetches() {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : broker_->Requests()) n += r["path"] == "/pki/broker";
    return n;
  }

  Uuid tenant_;
  // Declared before syncer_, whose callback appends here, so it is destroyed after it.
  std::vector<std::string> lines_;
  std::unique_ptr<Syncer> syncer_;
};

TEST_P(RunOnceTest, APageMovesTheCursorPastEveryEntryWhateverBecameOfIt) {
  // The entries are added out of order, and the cursor must end at the highest tx_id, 9, not at 6,
  // the last one added.
  AddEntry({{"tx_id", 7}, {"catalog_id", "alpha"}, {"revision", 1}, {"name", "Alpha"}, {"type_definitions", kDefs}});
  AddEntry({{"tx_id", 5}, {"catalog_id", "beta"}, {"revision", 1}, {"name", "Beta"}, {"type_definitions", kDefs}});
  AddEntry({{"tx_id", 9}, {"catalog_id", "gamma"}, {"revision", 1}, {"name", "Gamma"}, {"type_definitions", "{}"}});
  AddEntry({{"tx_id", 8}, {"catalog_id", "unsigned"}, {"revision", 1}, {"name", "U"}, {"sign", false}});
  // This entry is properly signed and is refused for its empty node name, as its log line below
  // shows.
  AddEntry({{"tx_id", 6}, {"catalog_id", "bad"}, {"revision", 1}, {"name", "Bad"},
            {"type_definitions", R"({"nodes":[{"name":""}],"edges":[]})"}});
  // Signed, then its definitions changed by one blank.
  broker_->Control("catalog/alter", {{"catalog_id", "beta"}, {"revision", 1},
                                     {"set", {{"type_definitions", std::string(kDefs) + " "}}}});

  PassResult r = Pass();
  ASSERT_FALSE(r.error) << r.error.Message();
  // Alpha and gamma are applied and the other three refused, which accounts for all five entries.
  EXPECT_EQ(r.applied, 2);
  EXPECT_EQ(r.withdrawn, 0);
  EXPECT_EQ(r.skipped, 3);
  EXPECT_EQ(r.last_tx, 9);
  EXPECT_EQ(Tenant()->SchemaCatalogLastSyncTx, 9);
  EXPECT_EQ(DeltaQueries(), std::vector<std::string>{"since_tx=0&limit=100"});
  // Compared without order, because the order in which entries are refused is not part of the
  // test.
  EXPECT_THAT(lines_, ::testing::UnorderedElementsAre(
                          "[schemacatalog] REJECTED \"beta\" rev 1: signature verification failed",
                          "[schemacatalog] REJECTED \"unsigned\" rev 1: entry carries no signature",
                          ::testing::StartsWith("[schemacatalog] REJECTED \"bad\" rev 1: validate type_definitions: ")));
  auto rows = Must(client_.CommunityGraphSchema().Query().Order(cgs::Name.Asc()).All(ctx_));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Name, "Alpha");
  EXPECT_TRUE(rows[0]->Published);
  EXPECT_EQ(rows[0]->Origin, cgs::OriginZell);
  EXPECT_EQ(rows[1]->Name, "Gamma");
  EXPECT_EQ(NotaryFetches(), 1) << "the key is fetched once and kept";

  // The next pass asks after the cursor; nothing new moves only the time.
  const Time first_at = Tenant()->SchemaCatalogLastSyncAt;
  // Emptied so that the check after the second pass sees only that pass's lines.
  lines_.clear();
  r = Pass();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.applied + r.withdrawn + r.skipped, 0);
  EXPECT_EQ(r.last_tx, 9);
  EXPECT_EQ(DeltaQueries().back(), "since_tx=9&limit=100");
  EXPECT_EQ(Tenant()->SchemaCatalogLastSyncTx, 9);
  // Not strictly greater, because two quick passes may read the same time.
  EXPECT_GE(Tenant()->SchemaCatalogLastSyncAt.UnixNano(), first_at.UnixNano());
  EXPECT_TRUE(lines_.empty());

  // A re-delivery of an applied revision changes nothing and counts nowhere.
  AddEntry({{"tx_id", 10}, {"catalog_id", "alpha"}, {"revision", 1}, {"name", "Alpha"}, {"type_definitions", kDefs}});
  // Withdraws a schema that has no row here, so there is nothing to change or count, yet the
  // cursor still moves on to 11.
  AddEntry({{"tx_id", 11}, {"catalog_id", "never"}, {"revision", 1}, {"name", "Never"}, {"withdrawn", true}});
  r = Pass();
  EXPECT_EQ(r.applied + r.withdrawn + r.skipped, 0);
  EXPECT_EQ(r.last_tx, 11);
}

TEST_P(RunOnceTest, WithoutTheNotaryKeyThePageIsAskedForAgain) {
  AddEntry({{"tx_id", 4}, {"catalog_id", "alpha"}, {"revision", 1}, {"name", "Alpha"}, {"type_definitions", kDefs}});
  broker_->Override("/pki/broker", 500);
  PassResult r = Pass();
  EXPECT_THAT(r.error.Message(), ::testing::StartsWith("fetch broker notary key: pki/broker status 500"));
  // Had the cursor moved to 4, the next pass would ask for entries after 4 and alpha would never
  // arrive.
  EXPECT_EQ(Tenant()->SchemaCatalogLastSyncTx, 0) << "no cursor stored";
  EXPECT_TRUE(Tenant()->SchemaCatalogLastSyncAt.IsZero());

  broker_->Control("override", {{"path", "/pki/broker"}});  // answers as usual again
  r = Pass();
  ASSERT_FALSE(r.error) << r.error.Message();
  // The same Syncer succeeds now, so the failed fetch has not been remembered as an answer.
  EXPECT_EQ(r.applied, 1);
  EXPECT_EQ(Tenant()->SchemaCatalogLastSyncTx, 4);
}

TEST_P(RunOnceTest, AReplacedNotaryKeyIsFetchedAgainOnce) {
  AddEntry({{"tx_id", 1}, {"catalog_id", "alpha"}, {"revision", 1}, {"name", "Alpha"}, {"type_definitions", kDefs}});
  // This pass leaves the Syncer holding the key that the next step replaces.
  ASSERT_EQ(Pass().applied, 1);
  broker_->Control("catalog/notary", json::object());
  AddEntry({{"tx_id", 2}, {"catalog_id", "alpha"}, {"revision", 2}, {"name", "Alpha"}, {"type_definitions", kDefs}});
  AddEntry({{"tx_id", 3}, {"catalog_id", "beta"}, {"revision", 1}, {"name", "Beta"}, {"type_definitions", kDefs}});
  // Altered after signing, so it fails with the new key as well and must not cause another fetch.
  broker_->Control("catalog/alter", {{"catalog_id", "beta"}, {"revision", 1}, {"set", {{"name", "Beta!"}}}});
  PassResult r = Pass();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.applied, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(NotaryFetches(), 2) << "one fetch at the start, one when the old key failed; none for the altered entry";
}

TEST_P(RunOnceTest, FailuresThatEndAPassStoreNoCursor) {
  broker_->Override("/catalog/schemas/delta", 502, 0, "upstream down");
  PassResult r = Pass();
  EXPECT_EQ(r.error.Message(), "broker returned 502: upstream down");
  // Valid JSON with status 200, but schemas is an object, so the failure comes from reading the
  // answer.
  broker_->Override("/catalog/schemas/delta", 200, 0, "{\"schemas\":{}}");
  EXPECT_THAT(Pass().error.Message(), ::testing::StartsWith("parse response: "));
  EXPECT_TRUE(Tenant()->SchemaCatalogLastSyncAt.IsZero());

  // A random ID matches no tenant row, so the pass ends when it loads the tenant.
  EXPECT_THAT(syncer_->RunOnce(ctx_, broker_->URL(), Uuid::New()).error.Message(),
              ::testing::StartsWith("load tenant: "));
  // An empty broker address is not an error.
  PassResult none = syncer_->RunOnce(ctx_, "", tenant_);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.last_tx, 0);
}

NQ_DATA_BACKENDS(RunOnceTest);

}  // namespace
}  // namespace nq::schemacatalog
