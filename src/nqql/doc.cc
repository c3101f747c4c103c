/*
 * Holds the small helpers of the parsed document: the names of expression kinds for messages, the
 * test for a limit on the whole answer, and the text of a parse error.
 */
#include "nqql/doc.h"

#include <fmt/format.h>

namespace nq::nqql {

const char* ExprTypeName(const Expr* e) {
  if (e == nullptr) return "<nil>";
  switch (e->kind()) {
    case ExprKind::NodeFilter: return "*nqql.NodeFilterExpr";
    case ExprKind::From: return "*nqql.FromExpr";
    case ExprKind::Hop: return "*nqql.HopExpr";
    case ExprKind::Path: return "*nqql.PathExpr";
    case ExprKind::Block: return "*nqql.BlockExpr";
    case ExprKind::Paren: return "*nqql.ParenExpr";
    case ExprKind::UnaryNot: return "*nqql.UnaryNotExpr";
    case ExprKind::Count: return "*nqql.CountExpr";
    case ExprKind::Delete: return "*nqql.DeleteExpr";
    case ExprKind::Limited: return "*nqql.LimitedExpr";
    case ExprKind::Mutation: return "*nqql.MutationExpr";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // about a kind without a name.
  return "<unknown>";
}

bool WritesLimit(const Doc& doc) {
  if (doc.Limit) return true;
  // A segment with only an offset is a LimitedExpr too, hence the test of its Limit: `hbi offset
  // 5` writes no limit.
  const auto* seg = doc.Expr ? doc.Expr->As<LimitedExpr>() : nullptr;
  return seg != nullptr && seg->Limit.has_value();
}

std::string ParseError::Message() const {
  return fmt::format("parse error at offset {}: {}", Offset, Msg);
}

}  // namespace nq::nqql
