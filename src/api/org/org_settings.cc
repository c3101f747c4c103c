// The organisation's settings routes: publishing settings, the cluster
// governance mode and the logo upload.
#include "accounts/org/audit_row.h"
#include "accounts/org/invitepolicy.h"
#include "api/caller/org_caller.h"
#include "accounts/signin/session_cache_hooks.h"
#include "accounts/org/roles.h"
#include "accounts/orgmedia/orgmedia.h"
#include "core/logger.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"

#include <re2/re2.h>

#include <memory>
#include <set>

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;

Error NoTenant() { return http::Fail(401, "no tenant context"); }

// ---- publishing settings ----

const std::set<std::string> kPublishingPolicies = {"disabled", "requires_approval", "auto_approve"};
// The error texts in UpdatePublishingConfig spell out the accepted values by hand, so a value
// added to one of these sets has to be added there as well.
const std::set<std::string> kAttributionPolicies = {"username", "code"};

bool ValidSlug(const std::string& s) {
  // Compiled once, on the first call, and reused. The longest match is one character, 38 in the
  // middle and one at the end, 40 in all. A dash may stand only inside: "acme-9" passes, while
  // "-acme", "acme-" and "Acme" fail.
  static const RE2 kSlug("^[a-z0-9](?:[a-z0-9-]{0,38}[a-z0-9])?$");
  return RE2::FullMatch(s, kSlug);
}

// Each field is optional so that the handler can tell "not sent" from "sent empty": a missing
// field keeps its stored value.
struct PublishingConfigInput {
  std::optional<std::string> publishing_policy;
  std::optional<std::string> slug;
  std::optional<std::string> logo_url;
  std::optional<std::string> bio;
  std::optional<std::string> website;
  std::optional<bool> ingest_auto_approve;
  std::optional<std::string> attribution_policy;
};
NQ_BODY(PublishingConfigInput,
        NQ_FIELD(publishing_policy) NQ_FIELD(slug) NQ_FIELD(logo_url) NQ_FIELD(bio) NQ_FIELD(website)
            NQ_FIELD(ingest_auto_approve) NQ_FIELD(attribution_policy))

OJson PublishingConfig(const data::Tenant& t) {
  // Both the read and the update answer with this object, so a key added here appears in both.
  return OJson{{"ferv_publishing_enabled", t.FervPublishingEnabled},
               {"publishing_policy", t.PublishingPolicy},
               {"slug", t.Slug},
               {"logo_url", t.LogoURL},
               {"bio", t.Bio},
               {"website", t.Website},
               {"ingest_auto_approve", t.IngestAutoApprove},
               {"attribution_policy", t.AttributionPolicy}};
}

// The domain after the last "@" of the caller's own address.
bool AtFreeProvider(const std::string& email) {
  auto at = email.rfind('@');
  return at != std::string::npos && invitepolicy::IsFreeEmailProvider(email.substr(at + 1));
}

Error GetPublishingConfig(http::Ctx& c) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  // Answers from the tenant loaded with the caller, without a query of its own.
  return SendJSON(c, 200, PublishingConfig(*u->Edges.Tenant));
}

Error UpdatePublishingConfig(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  // The role is checked in the handler because this route is registered without a guard; the check
  // comes before the body is parsed, so a member without the role gets 403 even for a malformed
  // body.
  if (!IsOrgAdmin(*u)) return http::Fail(403, "org admin role required");
  PublishingConfigInput in;
  if (Error e = reqbody::Parse(c, in)) return http::Fail(400, "invalid body", e);
  if (in.publishing_policy && !kPublishingPolicies.count(*in.publishing_policy)) {
    return http::Fail(400, "publishing_policy must be one of: disabled, requires_approval, auto_approve");
  }
  // The value is checked before the address, so an unknown policy gives 400 even to a caller at a
  // free provider. The provider rule then applies to both accepted values, and it looks at the
  // caller's own address, not at one of the tenant.
  if (in.attribution_policy) {
    if (!kAttributionPolicies.count(*in.attribution_policy)) {
      return http::Fail(400, "attribution_policy must be one of: username, code");
    }
    if (AtFreeProvider(u->Email)) {
      return http::Fail(403,
                        "attribution disclosure is an enterprise setting \u2014 not available on free email providers");
    }
  }
  // An empty slug leaves the stored one as it is.
  const bool new_slug = in.slug && !in.slug->empty();
  if (new_slug && !ValidSlug(*in.slug)) {
    return http::Fail(400, "slug must match ^[a-z0-9-]+$ (2..40 chars, no leading/trailing dash)");
  }
  const Context& ctx = c.RequestContext();
  const Uuid tenant_id = TenantOf(*u);
  // Published insights lock the slug. The lock concerns only a real change: a first slug, or the
  // stored one sent again, skips the query. With "acme" stored, "acme" passes at once, while
  // "acme-labs" is refused with 409 as long as a published insight exists.
  if (new_slug) {
    auto stored = s.db->Tenant().Get(ctx, tenant_id);
    if (!stored.ok()) return http::ServerFail("load tenant", stored.error());
    if (!(*stored)->Slug.empty() && (*stored)->Slug != *in.slug) {
      // Published here means: belongs to this tenant, has a public slug that is neither null nor
      // empty, and has not been revoked. Revoking every such insight therefore opens the slug
      // again.
      auto published = s.db->Insight()
                           .Query()
                           .Where({data::insight::Tenant.HasWith({data::tenant::ID(tenant_id)}),
                                   data::insight::PublicSlug.NEQ(""), data::insight::PublicSlug.NotNil(),
                                   data::insight::RevokedAt.IsNil()})
                           .Exist(ctx);
      if (!published.ok()) return http::ServerFail("check published", published.error());
      if (*published) {
        return http::Fail(409, "tenant slug is locked \u2014 at least one insight has been published; revoke all to change");
      }
    }
  }
  // Nothing is written until Save, so the fields of one request go out in a single update. An
  // empty logo_url, bio or website does overwrite the stored value; only the slug treats empty as
  // not sent.
  auto upd = s.db->Tenant().UpdateOneID(tenant_id);
  if (in.publishing_policy) upd.SetPublishingPolicy(*in.publishing_policy);
  if (new_slug) upd.SetSlug(*in.slug);
  if (in.logo_url) upd.SetLogoURL(*in.logo_url);
  if (in.bio) upd.SetBio(*in.bio);
  if (in.website) upd.SetWebsite(*in.website);
  if (in.ingest_auto_approve) upd.SetIngestAutoApprove(*in.ingest_auto_approve);
  if (in.attribution_policy) upd.SetAttributionPolicy(*in.attribution_policy);
  auto saved = upd.Save(ctx);
  if (!saved.ok()) return http::ServerFail("failed to update org", saved.error());
  // Only the attribution policy leaves an audit row; changes to the other fields are saved without
  // one. The row is written after the save, so a failed save is not recorded as a change.
  if (in.attribution_policy) {
    AuditRow row{"update", "tenant.attribution_policy", tenant_id, u->ID, tenant_id,
                 OneKeyPayload("attribution_policy", *in.attribution_policy)};
    if (Error e = WriteAuditRow(*s.db, ctx, row)) return http::ServerFail("failed to write audit log", e);
  }
  return SendJSON(c, 200, PublishingConfig(**saved));
}

// ---- cluster settings ----

const std::set<std::string> kClusterModes = {"open", "members-only", "review-required"};

// A stored mode outside the known set, including an empty one, reads as "open". The stored value
// itself is not changed.
std::string EffectiveMode(const std::string& stored) { return kClusterModes.count(stored) ? stored : "open"; }

struct ClusterSettingsInput {
  std::optional<std::string> default_cluster_mode;
};
NQ_BODY(ClusterSettingsInput, NQ_FIELD(default_cluster_mode))

Error GetClusterSettings(http::Ctx& c) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  return SendJSON(c, 200, OJson{{"default_cluster_mode", EffectiveMode(u->Edges.Tenant->DefaultClusterMode)}});
}

// Holds no role check of its own: the guard on its route group in RegisterOrgSettingsRoutes does
// that, so this handler must not be registered outside that group.
Error UpdateClusterSettings(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  ClusterSettingsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::Fail(400, "invalid body", e);
  // The field is optional only so that a missing one gets its own message, apart from an unknown
  // value.
  if (!in.default_cluster_mode) return http::Fail(400, "default_cluster_mode is required");
  if (!kClusterModes.count(*in.default_cluster_mode)) {
    return http::Fail(400, "default_cluster_mode must be one of: open, members-only, review-required");
  }
  const Context& ctx = c.RequestContext();
  const Uuid tenant_id = TenantOf(*u);
  auto saved = s.db->Tenant().UpdateOneID(tenant_id).SetDefaultClusterMode(*in.default_cluster_mode).Save(ctx);
  if (!saved.ok()) return http::ServerFail("failed to update cluster settings", saved.error());
  AuditRow row{"update", "tenant.default_cluster_mode", tenant_id, u->ID, tenant_id,
               OneKeyPayload("default_cluster_mode", *in.default_cluster_mode)};
  if (Error e = WriteAuditRow(*s.db, ctx, row)) return http::ServerFail("failed to write audit log", e);
  // GetClusterSettings reads the mode from the tenant that comes with the caller, so a session
  // cached before the change could still show the old one.
  ClearCachedSessions();
  return SendJSON(c, 200, OJson{{"default_cluster_mode", (*saved)->DefaultClusterMode}});
}

// ---- logo ----

// Room for the multipart framing around a file at the size limit, so that a
// file just over it is answered with the limit rather than cut off unread.
constexpr std::size_t kLogoBodyLimit = orgmedia::kMaxLogoBytes + 64 * 1024;
// Used both for the route and for its body limit; the two must name the same path, or the larger
// limit would not apply to the upload.
constexpr const char* kLogoPath = "/org/logo/";

Error UploadLogo(http::Ctx& c, const Services& s, const std::shared_ptr<orgmedia::DecodeBudget>& decodes) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  if (!IsOrgAdmin(*u)) return http::Fail(403, "org admin role required");
  // The body is received only now, so a caller without the role is turned away before the upload
  // is taken in.
  if (Error e = c.ReceiveBody()) return e;
  const std::string kMissing = "file is required (multipart form field 'file')";
  auto parts = reqbody::ParseMultipartParts(c.Get("Content-Type"), c.Body());
  if (!parts.ok()) return http::Fail(400, kMissing, parts.error());
  // Points into `parts`, which must stay alive and unchanged while `file` is used. The first file
  // part named "file" wins; a plain text field of that name is passed over.
  const reqbody::FormPart* file = nullptr;
  for (const auto& p : *parts) {
    if (p.name == "file" && p.is_file) {
      file = &p;
      break;
    }
  }
  if (!file) return http::Fail(400, kMissing);
  // A file of exactly kMaxLogoBytes is accepted; one byte more gives 413.
  if (file->value.size() > orgmedia::kMaxLogoBytes) {
    return http::Fail(413, fmt::format("file too large; limit is {} bytes", orgmedia::kMaxLogoBytes));
  }
  if (file->value.empty()) return http::Fail(400, "uploaded file is empty");
  const Uuid tenant_id = TenantOf(*u);
  // The file is stored before the tenant is updated, because the URL to save is known only from
  // the result. The budget is lent as a raw pointer; the shared pointer bound to the handler keeps
  // it alive.
  auto saved =
      orgmedia::SaveLogo(settings::Get().upload_dir, file->content_type, file->value, tenant_id, decodes.get());
  if (!saved.ok()) {
    orgmedia::ErrorAnswer a = orgmedia::MapOrgMediaError(saved.error());
    return http::Fail(a.status, a.error, saved.error());
  }
  const Context& ctx = c.RequestContext();
  auto t = s.db->Tenant().UpdateOneID(tenant_id).SetLogoURL(saved->CanonicalURL).Save(ctx);
  if (!t.ok()) return http::ServerFail("failed to persist logo url", t.error());
  AuditRow row{"update", "tenant.logo", tenant_id, u->ID, tenant_id, OneKeyPayload("logo_url", saved->CanonicalURL)};
  // By now both the file and its URL are saved, so a failed audit row is logged as a warning and
  // the upload still answers 201.
  if (Error e = WriteAuditRow(*s.db, ctx, row)) {
    logger::FromCtx(ctx).Warn("org/logo: audit log",
                              {logger::String("tenant_id", tenant_id.String()), logger::Err(e)});
  }
  return SendJSON(c, 201,
                         OJson{{"logo_url", (*t)->LogoURL},
                               {"content_type", saved->ContentType},
                               {"size_bytes", file->value.size()}});
}

}  // namespace

void RegisterOrgSettingsRoutes(http::Router& api, const Services& s, http::Handler cluster_admin) {
  api.Put("/org/publishing-config/", http::Bind(UpdatePublishingConfig, s));
  api.Get("/org/publishing-config/", GetPublishingConfig);
  api.Get("/org/cluster-settings/", GetClusterSettings);
  // The guard covers the PUT alone; the GET above stays open to callers of the tenant.
  api.Group("/org/cluster-settings", std::move(cluster_admin)).Put("/", http::Bind(UpdateClusterSettings, s));
  // This call goes to the app and not to the router, so the path needs the router's prefix in
  // front.
  api.app().AcceptLargeBody("POST", api.prefix() + kLogoPath, kLogoBodyLimit);
  // Parallel uploads share one decode budget, which bounds their memory.
  auto decodes = std::make_shared<orgmedia::DecodeBudget>(orgmedia::kDecodeBudgetPixels);
  // The budget is created once per registration and moved into the handler, so it lives as long as
  // the route does. Creating it inside UploadLogo would give each upload its own and bound nothing
  // across them.
  api.Post(kLogoPath, http::Bind(UploadLogo, s, std::move(decodes)));
}

}  // namespace nq::accounts
