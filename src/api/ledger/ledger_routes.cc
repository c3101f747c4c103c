/*
 * Serves the ledger review: a list of records, the proof check of one record and a consortium's
 * export as a download. Each handler takes the user and tenant from CallerWithTenant, checks its
 * parameters, leaves the work to ledgerreview or ledgerexport and turns an error into a status.
 * The administrator guard is registered ahead of each handler.
 */
#include "api/ledger/ledger_routes.h"

#include "api/caller/handler_util.h"
#include "api/caller/org_caller.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "ledgerreview/export.h"
#include "ledgerreview/review.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace nq::ledger {
namespace {

struct VerifyRequest {
  std::string source;
  std::string id;
  std::string consortium_id;
  int64_t tx_id = 0;
};
NQ_BODY(VerifyRequest, NQ_FIELD(source) NQ_FIELD(id) NQ_FIELD(consortium_id) NQ_FIELD(tx_id))

// An empty limit is 0 (no limit); otherwise a base-10 integer of 0 or more
// (one past what a list can hold keeps every record).
std::optional<int> ParseLimit(std::string_view text) {
  if (text.empty()) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // All of the text must be a number: 10x stops at x and is refused, and so are a leading plus or
  // blank, which from_chars does not skip. A value too large for int64_t sets ec and is refused,
  // while 3000000000 fits and is cut to 2147483647 below.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

Error listLedger(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  const std::string source = c.Query("source");
  // An empty source passes unchecked here and goes to List as it is; verifyLedger puts every
  // source through ValidSource.
  if (!source.empty() && !ledgerreview::ValidSource(source)) return http::Fail(400, "invalid source");
  const std::optional<int> limit = ParseLimit(c.Query("limit"));
  if (!limit) return http::Fail(400, "invalid limit");
  auto list = ledgerreview::List(c.RequestContext(), s, source, *limit, accounts::TenantOf(*u));
  if (!list.ok()) return http::Fail(500, "failed to list ledger", list.error());
  return accounts::SendJSON(c, 200, ledgerreview::ToJSON(*list));
}

Error verifyLedger(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  VerifyRequest in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (!ledgerreview::ValidSource(in.source)) return http::Fail(400, "invalid source");
  auto got = ledgerreview::Verify(c.RequestContext(), s, in.source, in.id, in.consortium_id, in.tx_id,
                                  accounts::TenantOf(*u));
  if (got.ok()) return accounts::SendJSON(c, 200, ledgerreview::ToJSON(*got));
  // Verify tells its refusals apart by error kind; a kind not listed here answers 500.
  switch (got.error().Kind()) {
    case ErrorKind::kInvalidInput: return http::Fail(400, "invalid verify request", got.error());
    case ErrorKind::kNotFound: return http::Fail(404, "record not found", got.error());
    case ErrorKind::kForbidden: return http::Fail(403, "not a member of consortium", got.error());
    default: return http::Fail(500, "verification failed", got.error());
  }
}

Error exportLedger(http::Ctx& c, const Services& s) {
  const data::User* u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  auto consortium = Uuid::Parse(c.Query("consortium"));
  if (!consortium.ok()) return http::Fail(400, "consortium query parameter must be a valid UUID");
  // The tenant edge must be loaded on u; a caller without a tenant was turned away above.
  const std::string exported_by = ledgerexport::ExportedBy(u->Edges.Tenant->Name, u->Email);
  auto doc = ledgerexport::Generate(c.RequestContext(), s, exported_by, accounts::TenantOf(*u), *consortium);
  if (!doc.ok()) {
    if (doc.error().Is(ledgerexport::ErrNotMember())) {
      return http::Fail(403, "not a member of that consortium", doc.error());
    }
    return http::Fail(500, "failed to build export", doc.error());
  }
  // Set only once the document exists, so an error is not offered as a download. The name uses the
  // parsed UUID, not the query text as sent.
  c.Set("Content-Disposition",
        "attachment; filename=\"consortium-" + consortium->String() + "-ledger-export.json\"");
  return c.SendJSONText(ledgerexport::Encode(*doc));
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin) {
  if (!s.db) return;
  api.Get("/ledger/", org_admin, http::Bind(listLedger, s));
  api.Post("/ledger/verify/", org_admin, http::Bind(verifyLedger, s));
  // The guard is copied for the first two routes and moved into this one, so a further route must
  // be added above it.
  api.Get("/ledger/export/", std::move(org_admin), http::Bind(exportLedger, s));
}

}  // namespace nq::ledger
