// The first publication of an insight, its further versions and its
// revocation, with their history rows and tenant-ledger records.
#include "insight/publish.h"

#include "consortium/canonical.h"
#include "core/federation.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/insight.h"
#include "data/gen/insight_publication_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/query.h"
#include "insight/share_requests.h"

#include <re2/re2.h>

#include <ctime>

namespace nq::sharedinsight {

namespace {

namespace ins = data::insight;
namespace ipe = data::insightpublicationevent;
namespace canonical = consortium::canonical;

const RE2& SlugPattern() {
  // The pattern allows one leading character, up to 58 in the middle and one last, so 60 at most.
  // Dashes fit only in the middle: "a-b" passes, "-ab" and "ab-" do not. The static is compiled on
  // first use and then shared.
  static const RE2 re("^[a-z0-9](?:[a-z0-9-]{0,58}[a-z0-9])?$");
  return re;
}

Error Fixed(ErrorKind kind, const char* text) { return NewError(kind, text); }

// Keeps both rows alive for a whole operation. The callers and DoPublish hold plain references
// into them, so this must outlive those references.
struct Loaded {
  std::shared_ptr<data::Tenant> tenant;
  std::shared_ptr<data::Insight> insight;
};

Result<Loaded> LoadInsightAndTenant(const Context& ctx, const data::Client& db, const Uuid& insight,
                                    const Uuid& tenant) {
  auto t = db.Tenant().Get(ctx, tenant);
  if (!t.ok()) {
    if (data::IsNotFound(t.error())) return NewError("tenant " + tenant.String() + " not found");
    return Wrap(t.error(), "load tenant: ");
  }
  // Ownership is part of the query, so an insight of another tenant ends as ErrInsightNotFound,
  // just like a missing one.
  auto i = db.Insight()
               .Query()
               .Where({ins::ID(insight), insight::OwnedBy(tenant)})
               .With(ins::Tenant)
               .With(ins::Creator)
               .Only(ctx);
  if (!i.ok()) {
    if (data::IsNotFound(i.error())) return ErrInsightNotFound();
    return Wrap(i.error(), "load insight: ");
  }
  return Loaded{std::move(*t), std::move(*i)};
}

// The checks publication and republication share: admitted organisation,
// TLP white, status published (or none).
Error CheckPublishable(const data::Tenant& t, const data::Insight& i) {
  // The first failing check decides the error: a tenant that is not admitted gets
  // ErrTenantNotInvited whatever the insight's marking or status.
  if (!t.FervPublishingEnabled) return ErrTenantNotInvited();
  if (i.TLP != "white") return ErrNotWhite();
  if (!i.InsightStatus.empty() && i.InsightStatus != "published") return ErrNotPublishedStatus();
  return Error();
}

// Now in RFC 3339 with whole seconds and this server's zone offset.
std::string LocalNow() {
  const Time now = Time::Now();
  const std::time_t sec = static_cast<std::time_t>(now.Unix());
  std::tm local{};
  localtime_r(&sec, &local);
  // tm_gmtoff is the offset in seconds east of UTC for this very moment, daylight saving included.
  // Two hours ahead gives 7200, written as +02:00.
  return Time::FromUnix(now.Unix(), 0, static_cast<int32_t>(local.tm_gmtoff)).RFC3339();
}

// Writes the separator, the key and the colon; the caller must append the value straight after.
// `first` is true for the opening member alone, or the object would start with a comma.
void Member(std::string& out, bool first, std::string_view key) {
  if (!first) out += ',';
  canonical::AppendString(out, key);
  out += ':';
}

// Appends a record to the tenant's ledger; its transaction, 0 without a
// ledger or when the append failed (the publication goes on).
int64_t AppendLedger(const Context& ctx, const federation::ConsortiumLedger& ledger, const std::string& key,
                     const std::function<std::string()>& record, const Uuid& tenant) {
  // The record comes as a function so that it is built, and its time taken, only when a ledger is
  // there to receive it.
  if (!ledger.Configured()) return 0;
  auto tx = ledger.AppendTenant(ctx, key, record(), tenant);
  return tx.ok() ? *tx : 0;
}

void RecordEvent(const Context& ctx, const data::Client& db, const data::Insight& i, const Uuid& tenant,
                 int64_t version, const ipe::Event& event, const Uuid& actor, std::string_view hash,
                 std::optional<std::string_view> reason, int64_t tx) {
  auto c = db.InsightPublicationEvent()
               .Create()
               .SetInsightID(i.ID.String())
               .SetTenantID(tenant.String())
               .SetVersion(version)
               .SetEvent(event)
               .SetActorUserID(actor.String())
               .SetImmudbTxID(tx);
  // The actor's id is stored as text in every case, but the second actor field is set only for a
  // real id. An empty hash stays unset, whereas a reason that is given is stored even when it is
  // empty text.
  if (!actor.IsNil()) c.SetActorID(actor);
  if (!hash.empty()) c.SetContentHash(std::string(hash));
  if (reason) c.SetReason(std::string(*reason));
  (void)c.Save(ctx);  // the history row is best effort; the publication stands
}

// Shared by first and later publications; the caller has done the checks and chosen version and
// slug. It builds the snapshot, sends it, stores the new state, then appends to the ledger and the
// history. A failure up to and including the store returns an error; the ledger and history steps
// after it cannot fail the call.
Result<PublishResult> DoPublish(const Context& ctx, const Deps& d, const Loaded& l, int64_t version,
                                const std::string& slug, const PublishInput& in) {
  const data::Insight& i = *l.insight;
  const data::Tenant& t = *l.tenant;
  auto snap = Build(ctx, d, "ferv", i.ID, t.ID);
  if (!snap.ok()) return Wrap(snap.error(), "build snapshot: ");
  // Unchanged content ends a republication here, with nothing sent, stored or recorded. The result
  // carries the stored version: at PublishedVersion 3, Republish passes 4 and the caller gets 3
  // with same_content set. Version 1 never takes this path.
  if (version > 1 && !i.PublishedSnapshotContentHash.empty() && snap->content_hash == i.PublishedSnapshotContentHash) {
    PublishResult same;
    same.public_url = sharedinsightsvc::PublicURL(d.client.base_url(), t.Slug, slug);
    same.version = i.PublishedVersion;
    same.content_hash = i.PublishedSnapshotContentHash;
    same.same_content = true;
    return same;
  }
  // A reference into the snapshot, so the fields below complete the very request that is sent. The
  // hash was set by Build before them, so the version and time filled in here play no part in the
  // comparison above.
  sharedinsightsvc::PublishRequest& p = snap->payload;
  p.org_slug = t.Slug;
  p.insight_slug = slug;
  p.version = version;
  p.content_hash = snap->content_hash;
  p.published_at = LocalNow();
  p.hero_png = in.hero_png;
  p.hero_svg = in.hero_svg;
  p.hero_mode = in.hero_mode;
  p.ast_svg = in.ast_svg;
  p.chip_breadcrumb = in.chip_steps;
  auto sent = d.client.Get()->Publish(ctx, p);
  if (!sent.ok()) return Wrap(sent.error(), "svc publish: ");

  const Time now = Time::Now();
  // Matching on the previous version makes this a compare-and-set. If two calls both read version
  // 3 and try to store 4, the first update matches; the second finds 4 in the row and changes
  // nothing. ClearRevokedAt lifts an earlier revocation along with the new version.
  auto n = d.db.Insight()
               .Update()
               .Where({ins::ID(i.ID), ins::PublishedVersion.EQ(version - 1)})
               .SetPublicSlug(slug)
               .SetPublishedVersion(version)
               .SetPublishedAt(now)
               .SetPublishedSnapshotContentHash(snap->content_hash)
               .SetHeroLayout(in.hero_mode)
               .ClearRevokedAt()
               .Save(ctx);
  if (!n.ok()) {
    // Another insight of the organisation took the slug since the check (the
    // unique index refused the write; any other refusal is a failure).
    if (data::IsConstraintError(n.error())) {
      auto taken = d.db.Insight()
                       .Query()
                       .Where({insight::OwnedBy(t.ID), ins::PublicSlug.EQ(slug), ins::ID.NEQ(i.ID)})
                       .Exist(ctx);
      // Only a confirmed clash becomes ErrSlugTaken. If this lookup fails or finds no other
      // holder, the original write error is returned.
      if (taken.ok() && *taken) return ErrSlugTaken();
    }
    return Wrap(n.error(), "persist published state: ");
  }
  // No row matched, so the stored version is no longer the one this call started from, or the row
  // is gone.
  if (*n == 0) return ErrPublishInFlight();

  // The key holds the version as well as the insight, so each version gets a ledger key of its
  // own.
  const int64_t tx = AppendLedger(
      ctx, d.ledger, "insight-publication/v" + std::to_string(version) + "/" + i.ID.String(),
      [&] { return PublicationRecord(in.actor, snap->content_hash, i.ID, LocalNow(), version); }, t.ID);
  RecordEvent(ctx, d.db, i, t.ID, version, version == 1 ? ipe::EventPublished : ipe::EventRepublished, in.actor,
              snap->content_hash, std::nullopt, tx);
  PublishResult out;
  out.job_id = sent->job_id;
  out.public_url = sent->public_url;
  out.version = version;
  out.content_hash = snap->content_hash;
  return out;
}

}  // namespace

// Like the accessors below, returns a reference to one error built on first call, which avoids
// depending on the initialisation order of globals.
const Error& ErrAlreadyPublished() {
  static const Error e = Fixed(ErrorKind::kConflict, "sharedinsight: insight already published; use Republish");
  return e;
}
const Error& ErrSlugRequired() {
  static const Error e = Fixed(ErrorKind::kInvalidInput, "sharedinsight: slug required on first publish");
  return e;
}
const Error& ErrSlugInvalid() {
  static const Error e = Fixed(ErrorKind::kInvalidInput,
                               "sharedinsight: slug must match ^[a-z0-9-]+$ (2..60 chars, no leading/trailing dash)");
  return e;
}
const Error& ErrTenantNotInvited() {
  static const Error e = Fixed(ErrorKind::kForbidden, "sharedinsight: tenant not invited to publish on ferv");
  return e;
}
const Error& ErrNotWhite() {
  static const Error e = Fixed(ErrorKind::kForbidden, "sharedinsight: only TLP:WHITE insights can be published to ferv");
  return e;
}
const Error& ErrNotPublishedStatus() {
  static const Error e = NewError("sharedinsight: insight must be status=published before ferv publish");
  return e;
}
// Reached in two ways: from the check in Publish before anything is sent, and from DoPublish when
// the unique index refuses the write.
const Error& ErrSlugTaken() {
  static const Error e = Fixed(ErrorKind::kConflict, "sharedinsight: slug already taken in this org");
  return e;
}
const Error& ErrNotYetPublished() {
  static const Error e = Fixed(ErrorKind::kConflict, "sharedinsight: insight has not been published");
  return e;
}
const Error& ErrPublishInFlight() {
  static const Error e = Fixed(ErrorKind::kConflict, "sharedinsight: another publish is in flight for this insight");
  return e;
}

Error ValidateSlug(std::string_view slug) {
  // Pointer and length are passed on because a string_view need not end in a null byte.
  if (!RE2::FullMatch(re2::StringPiece(slug.data(), slug.size()), SlugPattern())) return ErrSlugInvalid();
  return Error();
}

// Members are written by hand in alphabetical order, and the version as a bare number. Reordering
// or renaming one changes the bytes of the ledger record. The event reads "published" for later
// versions too; the version member tells them apart.
std::string PublicationRecord(const Uuid& actor, std::string_view content_hash, const Uuid& insight,
                              std::string_view published_at, int64_t version) {
  std::string out = "{";
  Member(out, true, "actor_id");
  canonical::AppendString(out, actor.String());
  Member(out, false, "content_hash");
  canonical::AppendString(out, content_hash);
  Member(out, false, "event");
  canonical::AppendString(out, "published");
  Member(out, false, "insight_id");
  canonical::AppendString(out, insight.String());
  Member(out, false, "published_at");
  canonical::AppendString(out, published_at);
  Member(out, false, "version");
  out += std::to_string(version);
  out += '}';
  return out;
}

// Follows the same alphabetical order as the publication record. The reason is present even when
// empty, so the set of members does not vary.
std::string RevocationRecord(const Uuid& actor, const Uuid& insight, std::string_view reason,
                             std::string_view revoked_at, int64_t version) {
  std::string out = "{";
  Member(out, true, "actor_id");
  canonical::AppendString(out, actor.String());
  Member(out, false, "event");
  canonical::AppendString(out, "revoked");
  Member(out, false, "insight_id");
  canonical::AppendString(out, insight.String());
  Member(out, false, "reason");
  canonical::AppendString(out, reason);
  Member(out, false, "revoked_at");
  canonical::AppendString(out, revoked_at);
  Member(out, false, "version");
  out += std::to_string(version);
  out += '}';
  return out;
}

// A non-empty PublicSlug is the mark of an insight published before. Revoke leaves the slug in
// place, so a revoked insight is refused here and goes through Republish instead.
Result<PublishResult> Publish(const Context& ctx, const Deps& d, const PublishInput& in) {
  auto l = LoadInsightAndTenant(ctx, d.db, in.insight, in.tenant);
  if (!l.ok()) return l.error();
  const data::Insight& i = *l->insight;
  const data::Tenant& t = *l->tenant;
  if (!i.PublicSlug.empty()) return ErrAlreadyPublished();
  if (in.slug.empty()) return ErrSlugRequired();
  if (Error e = ValidateSlug(in.slug)) return e;
  if (Error e = CheckPublishable(t, i)) return e;
  if (t.Slug.empty()) return NewError("tenant slug is not set; configure it on the org page first");
  // Slugs are unique per organisation, so the query is limited to this tenant's insights. It
  // catches a clash before anything is sent; one that appears later is handled where DoPublish
  // stores the state.
  auto taken = d.db.Insight().Query().Where({insight::OwnedBy(t.ID), ins::PublicSlug.EQ(in.slug)}).Exist(ctx);
  if (!taken.ok()) return Wrap(taken.error(), "check slug availability: ");
  if (*taken) return ErrSlugTaken();
  // Version 1 makes the guarded update expect a stored version of 0.
  return DoPublish(ctx, d, *l, 1, in.slug, in);
}

// Keeps the stored slug and ignores the one in the input, so the public address does not change
// between versions.
Result<PublishResult> Republish(const Context& ctx, const Deps& d, const PublishInput& in) {
  auto l = LoadInsightAndTenant(ctx, d.db, in.insight, in.tenant);
  if (!l.ok()) return l.error();
  const data::Insight& i = *l->insight;
  if (i.PublicSlug.empty()) return ErrNotYetPublished();
  if (Error e = CheckPublishable(*l->tenant, i)) return e;
  return DoPublish(ctx, d, *l, i.PublishedVersion + 1, i.PublicSlug, in);
}

Error Revoke(const Context& ctx, const Deps& d, const Uuid& insight, const Uuid& actor, const Uuid& tenant,
             std::string_view reason, bool show_reason) {
  auto l = LoadInsightAndTenant(ctx, d.db, insight, tenant);
  if (!l.ok()) return l.error();
  const data::Insight& i = *l->insight;
  const data::Tenant& t = *l->tenant;
  if (i.PublicSlug.empty()) return ErrNotYetPublished();
  sharedinsightsvc::RevokeRequest r{t.Slug, i.PublicSlug, std::string(reason), show_reason};
  // The service is asked first. If it refuses, RevokedAt stays unset and neither the ledger nor
  // the history gets an entry.
  if (Error e = d.client.Get()->Revoke(ctx, r)) return Wrap(e, "svc revoke: ");
  if (Error e = d.db.Insight().UpdateOneID(i.ID).SetRevokedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "persist revoke: ");
  }
  // The lambda captures locals by reference, which holds because AppendLedger calls it before
  // returning. The version is the one last published; revoking does not raise it.
  const int64_t tx = AppendLedger(
      ctx, d.ledger, "insight-revocation/v" + std::to_string(i.PublishedVersion) + "/" + i.ID.String(),
      [&] { return RevocationRecord(actor, i.ID, reason, LocalNow(), i.PublishedVersion); }, t.ID);
  // The empty hash leaves ContentHash unset on a revocation row, and tx is 0 when no ledger entry
  // was made.
  RecordEvent(ctx, d.db, i, t.ID, i.PublishedVersion, ipe::EventRevoked, actor, "", reason, tx);
  return Error();
}

}  // namespace nq::sharedinsight
