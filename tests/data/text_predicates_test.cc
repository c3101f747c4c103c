// Text predicates on both databases: literal patterns and case folding in
// every script, and the two databases folding alike.
#include "core/utf8.h"
#include "data/driver/casefold.h"
#include "data/gen/community_graph_schema.h"
#include "data_fixture.h"

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

// Stores names in Latin, Greek and Cyrillic script and runs one predicate per case against all of
// them, so a case checks both what must match and what must stay out. A second test looks at the
// folding beneath: it builds one long string from the fold table and passes it through the
// in-process folder and through the SQL function nq_fold. Both must give the same text, since a
// predicate may fold its argument in one place and the column in the other.
class DataTextPredicates : public DataTest {};
NQ_DATA_BACKENDS(DataTextPredicates);

TEST_P(DataTextPredicates, FoldAndPatternMatches) {
  const std::vector<std::string> names = {"Äbc-Node", "σοφίας", "Москва-Сити", "ЁЛКА", "50%_off", "50xyoff",
                                          "Straße"};
  for (const auto& n : names) Must(client_.CommunityGraphSchema().Create().SetName(n).Save(ctx_));
  struct Case {
    const char* what;
    cgs::Pred pred;
    std::vector<std::string> want;
  };
  // The names "50%_off" and "50xyoff" work as a pair: if % and _ in "0%_O" acted as wildcards,
  // "50xyoff" would match as well, so the single result shows they are escaped.
  const std::vector<Case> cases = {
      {"latin with diaeresis", cgs::Name.EqualFold("äBC-node"), {"Äbc-Node"}},
      {"no accent stripping", cgs::Name.EqualFold("abc-node"), {}},
      {"greek, final sigma and tonos", cgs::Name.EqualFold("ΣΟΦΊΑΣ"), {"σοφίας"}},
      {"cyrillic", cgs::Name.EqualFold("ёлка"), {"ЁЛКА"}},
      {"cyrillic part", cgs::Name.ContainsFold("МОСКВА"), {"Москва-Сити"}},
      {"greek part", cgs::Name.ContainsFold("ΦΊΑ"), {"σοφίας"}},
      {"pattern characters are literal", cgs::Name.ContainsFold("0%_O"), {"50%_off"}},
      {"case-sensitive contains", cgs::Name.Contains("москва"), {}},
      {"sharp s is kept", cgs::Name.EqualFold("STRASSE"), {}},
      {"capital sharp s", cgs::Name.EqualFold("STRAẞE"), {"Straße"}},
  };
  // The names come back as stored, not folded, so each expected value keeps its original case.
  for (const auto& c : cases) {
    auto got = client_.CommunityGraphSchema().Query().Where(c.pred).Order(cgs::Name.Asc()).Select({"name"}).Strings(ctx_);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST_P(DataTextPredicates, DatabaseFoldsAsTheTable) {
  std::string all, want;
  for (const auto& [from, to] : driver::FoldPairs()) {
    utf8::Append(all, from);
    utf8::Append(want, to);
  }
  all += "ASCII Z \xff";  // a byte that is not UTF-8 passes unchanged in the folder
  EXPECT_EQ(driver::FoldCase(all), want + "ascii z \xff");
  // Drops the last two bytes, the space and \xff, because PostgreSQL refuses text that is not
  // valid UTF-8.
  all.resize(all.size() - 2);
  auto rs = Sql("SELECT nq_fold(?)", {all});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rs.rows[0][0]), want + "ascii z");
  // NULL must stay NULL and not turn into an empty string.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Sql("SELECT nq_fold(NULL)").rows.at(0).at(0)));
}

}  // namespace
}  // namespace nq::data
