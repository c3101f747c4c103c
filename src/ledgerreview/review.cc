/*
 * Lists a tenant's tamper-evident records from three sources and checks the ledger proof of a
 * single one. List runs the selected source steps, each capped on its own, then merges, sorts and
 * limits their records. Verify picks the check for the source, which first establishes that the
 * tenant may see the record and only then asks the ledger. Listing and checking share the
 * membership lookup, and the fixed refusals are shared error objects that Verify recognises before
 * it changes the kind of other failures.
 */
#include "ledgerreview/review.h"

#include "consortium/event.h"
#include "consortium/membership.h"
#include "core/federation.h"
#include "core/services.h"
#include "core/utf8.h"
#include "data/client.h"
#include "data/gen/audit_log.h"
#include "data/gen/insight_publication_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace nq::ledgerreview {
namespace {

namespace al = data::auditlog;
namespace ipe = data::insightpublicationevent;

// The answer when no check could be made. The transaction id is reported as 0 even if the record
// or the request had another value.
VerifyResult Unavailable() {
  return VerifyResult{false, false, "no ledger proof is available for this record", 0};
}

// A failed proof becomes a normal result with its message as the reason. `available` is true in
// both cases, which tells "checked and failed" from "could not be checked".
VerifyResult Checked(const Error& proof, int64_t tx) {
  if (proof) return VerifyResult{false, true, proof.Message(), tx};
  return VerifyResult{true, true, "", tx};
}

// A failure passed on from below keeps its text and cause but never one of
// the kinds that name the fixed refusals, so a caller mapping by kind answers
// it as a server failure.
Error Passthrough(Error e) {
  switch (e.Kind()) {
    case ErrorKind::kInvalidInput:
    case ErrorKind::kNotFound:
    // Without this, a forbidden error from a ledger call would look to the caller like the refusal
    // for a tenant that is not a member.
    case ErrorKind::kForbidden: return WithKind(ErrorKind::kInternal, std::move(e));
    default: return e;
  }
}

// A row without a loaded actor gets an empty actor text.
std::string EmailOf(const std::shared_ptr<data::User>& u) { return u ? u->Email : std::string(); }

// The null test comes first, so callers can pass the service pointer without checking it.
bool Configured(const federation::ConsortiumLedger* l) { return l && l->Configured(); }

}  // namespace

// An empty word is not valid here although List reads it as "all sources", so a caller that allows
// it must test for it separately.
bool ValidSource(std::string_view s) { return s == kAudit || s == kInsight || s == kConsortium; }

const Error& ErrInvalidVerifyRequest() {
  // One shared object per refusal, built on first use; Verify compares against these three with
  // Is.
  static const Error e = NewError(ErrorKind::kInvalidInput, "ledgerreview: invalid verify request");
  return e;
}
const Error& ErrRecordNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "ledgerreview: record not found");
  return e;
}
const Error& ErrNotMember() {
  static const Error e = NewError(ErrorKind::kForbidden, "ledgerreview: not a member of consortium");
  return e;
}

std::string CutDetail(std::string_view text, size_t max) { return utf8::CutWithEllipsis(text, max); }

namespace {

// The value as a signed event, or nothing when it is none.
std::optional<consortium::SignedEvent> AsSignedEvent(std::string_view value) {
  auto s = consortium::DecodeSignedEvent(value);
  // Decoding alone does not settle it, so the four identifying fields are tested as well. Only
  // their presence counts: the signature itself is not verified here.
  if (!s.ok() || s->signature.empty() || s->sender_public_key.empty() || s->event.type.empty() ||
      s->event.event_id.IsNil()) {
    return std::nullopt;
  }
  return std::move(*s);
}

}  // namespace

bool IsSignedEvent(std::string_view value) { return AsSignedEvent(value).has_value(); }

nlohmann::ordered_json ToJSON(const Record& r) {
  // ordered_json keeps the order of insertion, so the optional members are added step by step at
  // their fixed places.
  nlohmann::ordered_json j{{"source", r.source},
                           {"id", r.id},
                           {"action", r.action},
                           {"resource_type", r.resource_type},
                           {"resource_id", r.resource_id},
                           {"actor", r.actor}};
  if (!r.tlp.empty()) j["tlp"] = r.tlp;
  j["tx_id"] = r.tx_id;
  if (!r.consortium_id.empty()) j["consortium_id"] = r.consortium_id;
  j["proof_available"] = r.ProofAvailable();
  // Written for every record, also for a consortium event whose own time could not be parsed and
  // which therefore carries the default Time.
  j["timestamp"] = r.timestamp.RFC3339();
  if (!r.detail.empty()) j["detail"] = r.detail;
  return j;
}

nlohmann::ordered_json ToJSON(const ListResult& r) {
  // Started as an explicit array so that no records give [] and not null.
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const Record& rec : r.records) records.push_back(ToJSON(rec));
  nlohmann::ordered_json j{{"records", std::move(records)}};
  if (!r.truncated.empty()) j["truncated"] = r.truncated;
  return j;
}

nlohmann::ordered_json ToJSON(const VerifyResult& r) {
  nlohmann::ordered_json j{{"verified", r.verified}, {"available", r.available}};
  // Left out for a proof that held, since Checked gives that one an empty reason.
  if (!r.reason.empty()) j["reason"] = r.reason;
  j["tx_id"] = r.tx_id;
  return j;
}

namespace {

// The records of the newest cap + 1 rows of `query` (newest created first):
// the first cap of them, and whether there were more.
template <class Query, class ToRecord>
Result<SourceRecords> NewestRows(Query query, int cap, const Context& ctx, ToRecord to_record) {
  auto rows = query.Limit(cap + 1).All(ctx);
  if (!rows.ok()) return rows.error();
  SourceRecords out;
  // The extra row only answers whether there are more: with a cap of 200, 201 rows give 200
  // records and truncated, while exactly 200 rows give 200 records and no truncation.
  out.truncated = rows->size() > static_cast<size_t>(cap);
  for (size_t i = 0; i < rows->size() && i < static_cast<size_t>(cap); ++i) out.records.push_back(to_record(*(*rows)[i]));
  return out;
}

}  // namespace

Result<SourceRecords> listAudit(const Context& ctx, const Services& s, int cap, const Uuid& tenant) {
  // The actor is loaded along with each row because EmailOf reads it from the edge. The id as
  // second sort key fixes the order of rows created at the same moment, so the cut at the cap does
  // not vary between calls.
  auto query = s.db->AuditLog()
                   .Query()
                   .Where(al::Tenant.HasWith({data::tenant::ID(tenant)}))
                   .With(al::Actor)
                   .Order(al::CreatedAt.Desc())
                   .Order(al::ID.Desc());
  return NewestRows(std::move(query), cap, ctx, [](const data::AuditLog& a) {
    Record r;
    r.source = kAudit;
    r.id = a.ID.String();
    r.action = a.Action;
    r.resource_type = a.ResourceType;
    r.resource_id = a.ResourceID.String();
    r.actor = EmailOf(a.Edges.Actor);
    r.tx_id = a.LedgerTxID;
    r.timestamp = a.CreatedAt;
    r.detail = CutDetail(a.Payload);
    return r;
  });
}

Result<SourceRecords> listInsight(const Context& ctx, const Services& s, int cap, const Uuid& tenant) {
  auto query = s.db->InsightPublicationEvent()
                   .Query()
                   .Where(ipe::TenantID.EQ(tenant.String()))
                   .With(ipe::Actor)
                   .Order(ipe::CreatedAt.Desc())
                   .Order(ipe::ID.Desc());
  return NewestRows(std::move(query), cap, ctx, [](const data::InsightPublicationEvent& e) {
    Record r;
    r.source = kInsight;
    r.id = e.ID.String();
    r.action = e.Event.String();
    r.resource_type = "insight";
    r.resource_id = e.InsightID;
    r.actor = EmailOf(e.Edges.Actor);
    r.tx_id = e.ImmudbTxID;
    r.timestamp = e.CreatedAt;
    // The content hash stands in when no reason was recorded. Neither is shortened, unlike the
    // audit payload.
    r.detail = e.Reason.empty() ? e.ContentHash : e.Reason;
    return r;
  });
}

Result<std::vector<Uuid>> MemberConsortia(const Context& ctx, const Services& s, const Uuid& tenant) {
  return consortium::ActiveConsortiumIDs(ctx, *s.db, tenant);
}

Result<bool> isMember(const Context& ctx, const Services& s, const Uuid& tenant, const Uuid& consortium) {
  auto ids = MemberConsortia(ctx, s, tenant);
  // A failed lookup is returned as an error and never as "not a member", so an outage does not
  // read as a refusal.
  if (!ids.ok()) return ids.error();
  return std::find(ids->begin(), ids->end(), consortium) != ids->end();
}

// Records are gathered consortium by consortium in scan order; sorting by time is left to List.
// Each ledger is scanned in full, and the cap limits only what is kept.
Result<SourceRecords> listConsortium(const Context& ctx, const Services& s, int cap, const Uuid& tenant) {
  auto ids = MemberConsortia(ctx, s, tenant);
  if (!ids.ok()) return ids.error();
  SourceRecords out;
  const federation::ConsortiumLedger* ledger = s.consortium_ledger;
  // No ledger means no records, not a failure, though a failed membership lookup above is still
  // reported.
  if (!Configured(ledger)) return out;
  for (const Uuid& id : *ids) {
    auto entries = ledger->ScanPrefixEntries(ctx, "", id);
    if (!entries.ok()) return Wrap(entries.error(), "scan consortium " + id.String() + ": ");
    for (const federation::ScanEntry& e : *entries) {
      // Stops once cap + 1 records are held, 201 for a cap of 200. The break leaves only the inner
      // loop, so the remaining consortia are still scanned.
      if (static_cast<int>(out.records.size()) > cap) break;  // truncated already; keep scanning for failures
      auto ev = AsSignedEvent(e.value);
      // Values that are not signed events are skipped before they can count towards the cap.
      if (!ev) continue;
      Record r;
      r.source = kConsortium;
      r.id = e.key;
      r.action = ev->event.type;
      r.resource_type = "consortium_event";
      // The resource id is the consortium named inside the event, while consortium_id below is the
      // one whose ledger was scanned. The latter, with tx_id, is what verifyConsortium needs.
      r.resource_id = ev->event.consortium_id.String();
      r.actor = ev->event.sender_id.String();
      r.tx_id = e.tx_id;
      r.consortium_id = id.String();
      // An unreadable timestamp does not drop the event; it keeps the default time.
      if (auto t = Time::ParseRFC3339(ev->event.timestamp); t.ok()) r.timestamp = *t;
      r.detail = ev->event.event_id.String();
      out.records.push_back(std::move(r));
    }
  }
  if (static_cast<int>(out.records.size()) > cap) {
    out.truncated = true;
    // Drops the one record that was kept only to detect truncation.
    out.records.resize(static_cast<size_t>(cap));
  }
  return out;
}

Result<ListResult> List(const Context& ctx, const Services& s, std::string_view source, int limit,
                        const Uuid& tenant) {
  using Step = Result<SourceRecords> (*)(const Context&, const Services&, int, const Uuid&);
  struct Each {
    std::string_view name;
    Step step;
    const char* failure;
  };
  // The order matters beyond the run: records with equal timestamps end up in this order of
  // sources.
  static constexpr Each kSources[] = {{kAudit, listAudit, "list audit: "},
                                      {kInsight, listInsight, "list insight: "},
                                      {kConsortium, listConsortium, "list consortium: "}};
  ListResult out;
  for (const Each& each : kSources) {
    if (!source.empty() && source != each.name) continue;
    auto got = each.step(ctx, s, kCap, tenant);
    // One failing source fails the whole list, so a caller never takes a partial list for a
    // complete one.
    if (!got.ok()) return Wrap(got.error(), each.failure);
    std::move(got->records.begin(), got->records.end(), std::back_inserter(out.records));
    if (got->truncated) out.truncated.emplace_back(each.name);
  }
  // Sorting comes before the limit, so that the limit keeps the newest across all sources. The
  // stable sort leaves records of equal time in the order they were gathered.
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const Record& a, const Record& b) { return a.timestamp > b.timestamp; });
  // Zero or a negative limit keeps everything, at most 600 records from three sources of 200. A
  // cut made here is not reported in `truncated`, which speaks only of the source caps.
  if (limit > 0 && static_cast<size_t>(limit) < out.records.size()) out.records.resize(static_cast<size_t>(limit));
  return out;
}

Result<VerifyResult> verifyAudit(const Context& ctx, const Services& s, std::string_view id, const Uuid& tenant) {
  auto row_id = Uuid::Parse(id);
  if (!row_id.ok()) return ErrInvalidVerifyRequest();
  auto row = s.db->AuditLog()
                 .Query()
                 .Where({al::ID(*row_id), al::Tenant.HasWith({data::tenant::ID(tenant)})})
                 .Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrRecordNotFound();
    return row.error();
  }
  const int64_t tx = (*row)->LedgerTxID;
  // The pointer is tested before Noop is called on it. A row without a transaction id or a ledger
  // that does nothing gives "unavailable", not a failed proof.
  if (tx <= 0 || !s.audit_ledger || s.audit_ledger->Noop()) return Unavailable();
  return Checked(s.audit_ledger->VerifyProof(ctx, tx), tx);
}

Result<VerifyResult> verifyInsight(const Context& ctx, const Services& s, std::string_view id, const Uuid& tenant) {
  auto row_id = Uuid::Parse(id);
  if (!row_id.ok()) return ErrInvalidVerifyRequest();
  auto row = s.db->InsightPublicationEvent()
                 .Query()
                 .Where({ipe::ID(*row_id), ipe::TenantID.EQ(tenant.String())})
                 .Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrRecordNotFound();
    return row.error();
  }
  const int64_t tx = (*row)->ImmudbTxID;
  if (tx <= 0 || !Configured(s.consortium_ledger)) return Unavailable();
  // Insight events are checked against the tenant's own ledger, not that of a consortium, hence
  // the separate call.
  return Checked(s.consortium_ledger->VerifyTenantProof(ctx, tx, tenant), tx);
}

Result<VerifyResult> verifyConsortium(const Context& ctx, const Services& s, std::string_view consortium_id,
                                      int64_t tx, const Uuid& tenant) {
  auto id = Uuid::Parse(consortium_id);
  if (!id.ok()) return ErrInvalidVerifyRequest();
  // Membership is checked before the transaction id and the ledger, so an outsider gets the same
  // refusal whatever else was sent.
  auto member = isMember(ctx, s, tenant, *id);
  if (!member.ok()) return member.error();
  if (!*member) return ErrNotMember();
  if (tx <= 0 || !Configured(s.consortium_ledger)) return Unavailable();
  // The transaction id comes from the caller and is not looked up first; the consortium id selects
  // the database it is checked in.
  return Checked(s.consortium_ledger->VerifyProof(ctx, tx, *id), tx);
}

Result<VerifyResult> Verify(const Context& ctx, const Services& s, std::string_view source, std::string_view id,
                            std::string_view consortium_id, int64_t tx, const Uuid& tenant) {
  // This start value is the answer for an unknown or empty source, which none of the branches
  // below replaces.
  Result<VerifyResult> got = ErrInvalidVerifyRequest();
  if (source == kAudit) {
    got = verifyAudit(ctx, s, id, tenant);
  } else if (source == kInsight) {
    got = verifyInsight(ctx, s, id, tenant);
  } else if (source == kConsortium) {
    got = verifyConsortium(ctx, s, consortium_id, tx, tenant);
  }
  if (got.ok()) return got;
  const Error& e = got.error();
  // The three fixed refusals keep their kinds and must be picked out first, since Passthrough
  // would turn them into internal errors.
  if (e.Is(ErrInvalidVerifyRequest()) || e.Is(ErrRecordNotFound()) || e.Is(ErrNotMember())) return e;
  return Passthrough(e);
}

}  // namespace nq::ledgerreview
