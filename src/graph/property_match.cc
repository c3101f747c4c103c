/*
 * Builds node predicates that test one JSON property inside the database. Each is a closure that
 * runs once the statement's Selector is at hand, because the dialect decides the SQL to write. The
 * two text predicates share TextCondition and differ only in case folding.
 */
#include "graph/property_match.h"

#include "data/sql/builder.h"

namespace nq::graph {
namespace {

namespace gn = data::graphnode;

// The closure owns the value but holds key as a bare pointer, so the key's characters must outlive
// the predicate; a string literal does.
gn::Pred TextCondition(const char* key, std::string value, bool lower) {
  return gn::Pred{[key, lower, value = std::move(value)](data::sql::Selector& s) {
    const std::string col = s.C(gn::FieldProperties);
    const std::string k = key;
    data::sql::Frag f;
    if (s.dialect() == data::sql::Dialect::Postgres) {
      // lower() follows the server's locale; translate() folds ASCII alone.
      const std::string text = "(" + col + " ->> '" + k + "')";
      // ->> turns other JSON values into text as well, so without the type test the number 5 would
      // equal the string "5".
      f.Raw(lower ? "translate(" + text + ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')" : text)
          .Raw(" = ")
          .Arg(value)
          .Raw(" AND jsonb_typeof(" + col + " -> '" + k + "') = 'string'");
    } else {
      // SQLite's own lower() folds ASCII alone.
      const std::string text = "json_extract(" + col + ", '$." + k + "')";
      // json_extract gives arrays and objects as their JSON text, so the type test keeps the array
      // [1] from matching the string "[1]".
      f.Raw(lower ? "lower(" + text + ")" : text)
          .Raw(" = ")
          .Arg(value)
          .Raw(" AND json_type(" + col + ", '$." + k + "') = 'text'");
    }
    s.Where(std::move(f));
  }};
}

}  // namespace

gn::Pred PropertyTextIs(const char* key, std::string value) { return TextCondition(key, std::move(value), false); }

// Only the stored text is folded, so value must already be in lower case: "Foo" matches no row.
gn::Pred PropertyTextLowerIs(const char* key, std::string value) {
  return TextCondition(key, std::move(value), true);
}

gn::Pred PropertyAtLeast(const char* key, int64_t min) {
  return gn::Pred{[key, min](data::sql::Selector& s) {
    const std::string col = s.C(gn::FieldProperties);
    const std::string k = key;
    data::sql::Frag f;
    if (s.dialect() == data::sql::Dialect::Postgres) {
      // CASE puts the type test before the cast, an order that AND does not promise; casting "abc"
      // to numeric would fail the whole statement. Other types give NULL, which leaves the row
      // out.
      f.Raw("CASE WHEN jsonb_typeof(" + col + " -> '" + k + "') = 'number' THEN (" + col + " ->> '" + k +
            "')::numeric >= ")
          .Arg(min)
          .Raw(" END");
    } else {
      // Text that is not JSON fails the statement, as it fails the row's reading.
      f.Raw("json_extract(" + col + ", '$." + k + "') >= ").Arg(min);
    }
    s.Where(std::move(f));
  }};
}

}  // namespace nq::graph
