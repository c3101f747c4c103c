// Node scans: one statement per scan, its test rendered from the plan.
#include "consortium/membership.h"
#include "graph/tlp.h"
#include "nqql/exec_internal.h"
#include "nqql/plan_sql.h"

namespace nq::nqql::detail {

namespace {

// The statement's test, or none when the scan can match nothing (a
// consortium the tenant is not a member of).
Result<std::optional<data::graphnode::Pred>> ScanTest(Run& run, const plan::NodeScan& scan) {
  if (scan.scope_error) return scan.scope_error;
  if (scan.consortium) {
    // Nodes shared into the consortium, whoever owns them, up to the
    // caller's clearance; a tenant outside it sees nothing.
    auto member = consortium::CheckMembership(run.ctx, run.db, *scan.consortium, run.caller.tenant);
    if (!member) return member.error();
    if (!*member) return std::optional<data::graphnode::Pred>();
    if (scan.where_error) return scan.where_error;
    return std::optional(plan::ScanWhere(scan, run.caller.tenant, graph::AllowedTLPs(run.caller.clearance)));
  }
  if (scan.where_error) return scan.where_error;
  return std::optional(plan::ScanWhere(scan, run.caller.tenant, {}));
}

}  // namespace

Result<Subgraph> RunScan(Run& run, const plan::NodeScan& scan, std::optional<size_t> take) {
  auto test = ScanTest(run, scan);
  if (!test) return test.error();
  if (!*test) return Subgraph{};
  int limit = run.meter.ReadLimit();
  if (take) limit = static_cast<int>(std::min<size_t>(*take, static_cast<size_t>(limit)));
  auto rows = run.db.GraphNode().Query().Where(std::move(**test)).Limit(limit).All(run.ctx);
  if (!rows) return Wrap(rows.error(), "executing node filter: ");
  size_t bytes = 0;
  for (const auto& n : *rows) bytes += ApproxBytes(*n);
  if (auto e = run.meter.Take(rows->size(), bytes)) return e;
  Subgraph out;
  out.Nodes = std::move(*rows);
  return out;
}

Result<int64_t> CountScan(Run& run, const plan::NodeScan& scan) {
  auto test = ScanTest(run, scan);
  if (!test) return test.error();
  if (!*test) return int64_t{0};
  auto n = run.db.GraphNode().Query().Where(std::move(**test)).Count(run.ctx);
  if (!n) return Wrap(n.error(), "executing node filter: ");
  return *n;
}

}  // namespace nq::nqql::detail
