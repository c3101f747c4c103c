// Generic predicates over one entity's columns and edges; the generated
// packages wrap them in typed functions.
#pragma once

#include "data/entity.h"

namespace nq::data::pred {

sql::Predicate EQ(std::string col, Value v, Kind k);
sql::Predicate NEQ(std::string col, Value v, Kind k);
sql::Predicate GT(std::string col, Value v, Kind k);
sql::Predicate GTE(std::string col, Value v, Kind k);
sql::Predicate LT(std::string col, Value v, Kind k);
sql::Predicate LTE(std::string col, Value v, Kind k);
sql::Predicate In(std::string col, std::vector<Value> vs, Kind k);
sql::Predicate NotIn(std::string col, std::vector<Value> vs, Kind k);
sql::Predicate Contains(std::string col, Value v, Kind k);
sql::Predicate HasPrefix(std::string col, Value v, Kind k);
sql::Predicate HasSuffix(std::string col, Value v, Kind k);
sql::Predicate EqualFold(std::string col, Value v, Kind k);
sql::Predicate ContainsFold(std::string col, Value v, Kind k);
sql::Predicate IsNil(std::string col);
sql::Predicate NotNil(std::string col);

// Rows with at least one neighbour over edge `e` (for which all `ps` hold).
sql::Predicate HasEdge(const EntityDesc& d, int e);
sql::Predicate HasEdgeWith(const EntityDesc& d, int e, std::vector<sql::Predicate> ps);

sql::Predicate And(std::vector<sql::Predicate> ps);
sql::Predicate Or(std::vector<sql::Predicate> ps);
sql::Predicate Not(sql::Predicate p);

// The selector of the rows of `target` that are neighbours, over edge `e`
// of `d`, of the rows that `from` selects (from selects d's table).
sql::Selector NeighborsOf(const EntityDesc& d, int e, const sql::Selector& from);

}  // namespace nq::data::pred
