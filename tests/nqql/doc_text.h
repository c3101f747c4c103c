// A compact, complete text form of a parsed document, one line per field that
// is set, used by the conformance cases to state expected parse results:
//
//   name q1
//   let x = (filter hbi and [v = "a"])
//   expr (or (limited (filter hbi) limit 5) (filter nbi))
//   order name asc
//   select b
//   limit 10
//
// The kind line is left out for plain queries. Conditions read
// `path op value`, where a string value is quoted, a number is bare and a
// parameter is `$name`; ` temporal` and `[scope]` mark the other fields.
#pragma once

#include <string>

#include "nqql/doc.h"

namespace nq::nqql::testing {

std::string DocText(const Doc& doc);
std::string ExprText(const Expr* e);

}  // namespace nq::nqql::testing
