// Publishing an insight to the hosted service (publish, republish, revoke)
// and its Markdown export.
#include "api/caller/request.h"
#include "api/insight/handlers.h"

#include "accounts/apikeys/apikey_base64.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/errors.h"
#include "insight/insight.h"
#include "insight/publish.h"
#include "insight/publishing_client.h"

namespace nq::insight::rest {

namespace {

using OJson = nlohmann::ordered_json;
namespace si = sharedinsight;

// Publishes, republishes and revokes an insight on the hosted service, and exports one as
// Markdown. Publish and republish share PublishWith, which parses the body, decodes the images,
// fills a PublishInput and calls the service function it was given; MapPublishError turns that
// function's failure into an answer. Revoke uses the same dependencies from DepsOf but maps its
// own, shorter set of errors. Export needs only the database and the caller's clearance, and
// answers JSON or a file depending on the Accept header.
struct ChipStepInput {
  std::string label, kind;
};
NQ_BODY(ChipStepInput, NQ_FIELD(label) NQ_FIELD(kind))

struct PublishBody {
  // The two hero images and ast_svg arrive as base64 text and are decoded in PublishWith; slug and
  // hero_layout are passed on as sent.
  std::string slug, hero_layout, hero_png, hero_svg, ast_svg;
  std::vector<ChipStepInput> chip_steps;
};
NQ_BODY(PublishBody, NQ_FIELD(slug) NQ_FIELD(hero_layout) NQ_FIELD(hero_png) NQ_FIELD(hero_svg) NQ_FIELD(ast_svg)
                         NQ_FIELD(chip_steps))

struct RevokeBody {
  std::string reason;
  // These defaults stand when the optional body is absent: no reason, and not shown.
  bool show_reason = false;
};
NQ_BODY(RevokeBody, NQ_FIELD(reason) NQ_FIELD(show_reason))

struct ExportBody {
  bool include_query = false;
};
NQ_BODY(ExportBody, NQ_FIELD(include_query))

// Bytes sent as standard base64; absent for an empty text.
bool DecodeBytes(const std::string& text, std::optional<std::string>& out) {
  // Empty text is a success that leaves `out` unset, so the service can tell "not sent" from
  // bytes. "aGk=" sets it to "hi"; text that is not base64 returns false.
  if (text.empty()) return true;
  auto raw = accounts::apikey::Base64StdDecode(text);
  if (!raw) return false;
  out = std::move(*raw);
  return true;
}

const sharedinsightsvc::ClientInForce& ClientOf(const Services& s) {
  // Static because the function returns a reference, which a local object would not outlive. It
  // stands in, with an empty base URL, when no publishing client has been set.
  static const sharedinsightsvc::ClientInForce kNone{std::string()};
  return s.publishing ? *s.publishing : kNone;
}

// The database and the ledger are dereferenced without a check, so both must be set before a
// publishing route is served.
si::Deps DepsOf(const Services& s) { return {*s.db, *s.consortium_ledger, ClientOf(s), KeyOf(s)}; }

using PublishFn = Result<si::PublishResult> (*)(const Context&, const si::Deps&, const si::PublishInput&);

Error PublishWith(http::Ctx& c, const Services& s, PublishFn fn) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  PublishBody body;
  si::PublishInput in;
  // The order matters: the parse fills `body` before the decoders read it, and the first failure
  // stops the rest. All of them answer the same "invalid body", without saying which field was
  // wrong.
  if (Error e = reqbody::Parse(c, body); e || !DecodeBytes(body.hero_png, in.hero_png) ||
                                         !DecodeBytes(body.hero_svg, in.hero_svg) ||
                                         !DecodeBytes(body.ast_svg, in.ast_svg)) {
    return http::Fail(400, "invalid body");
  }
  in.insight = *id;
  // Actor and tenant come from the authenticated caller; the body has no field for them.
  in.actor = who->user->ID;
  in.tenant = who->tenant->ID;
  in.slug = body.slug;
  in.hero_mode = body.hero_layout;
  for (const auto& step : body.chip_steps) in.chip_steps.push_back({step.label, step.kind});
  // `fn` is the only difference between the two routes, so a change above applies to publishing
  // and republishing alike.
  auto r = fn(c.RequestContext(), DepsOf(s), in);
  if (!r.ok()) return MapPublishError(r.error());
  return api::SendJSON(c, 200,
                       OJson{{"job_id", r->job_id},
                             {"public_url", r->public_url},
                             {"version", r->version},
                             {"content_hash", r->content_hash},
                             {"same_content", r->same_content}});
}

// A header value without line breaks.
std::string HeaderSafe(std::string v) {
  for (char& ch : v) {
    // Each break character becomes one space, so "a\r\nb" keeps its length as "a  b". A break left
    // in would end the header and let the rest of the name be read as another one.
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return v;
}

}  // namespace

Error MapPublishError(const Error& e) {
  if (e.Is(si::ErrInsightNotFound())) return http::Fail(404, "not found");
  if (e.Is(si::ErrTenantNotInvited())) {
    return http::Fail(403, "tenant not invited to publish on ferv").With("reason", "your org is not invited \u2014 contact support");
  }
  if (e.Is(si::ErrNotWhite())) {
    return http::Fail(403, "TLP not WHITE").With("reason", "only TLP:WHITE insights can be published to ferv");
  }
  if (e.Is(si::ErrSlugRequired())) return http::Fail(400, "slug required on first publish");
  if (e.Is(si::ErrSlugInvalid())) return http::Fail(400, "slug must match ^[a-z0-9-]+$ (2..60)");
  if (e.Is(si::ErrSlugTaken())) return http::Fail(409, "slug already taken in this org");
  // The 409 answers from the slug check down to the one in flight are conflicts with the present
  // state, not faults in the request's form; this one names the route to use instead.
  if (e.Is(si::ErrAlreadyPublished())) return http::Fail(409, "insight already published; use republish");
  if (e.Is(si::ErrNotYetPublished())) return http::Fail(409, "insight has not been published");
  if (e.Is(si::ErrPublishInFlight())) return http::Fail(409, "another publish is in flight");
  if (e.Is(sharedinsightsvc::ErrBackendNotWired())) {
    return http::Fail(503, "publish backend not configured")
        .With("reason", "the ferv publish backend is not yet integrated; contact support");
  }
  // Marked internal first, so that the kind the error brought along, such as a database out of
  // reach, does not choose another answer than this 500.
  return http::ServerFail("publish failed", WithKind(ErrorKind::kInternal, e));
}

Error PublishInsight(http::Ctx& c, const Services& s) { return PublishWith(c, s, si::Publish); }
Error RepublishInsight(http::Ctx& c, const Services& s) { return PublishWith(c, s, si::Republish); }

Error RevokeInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  RevokeBody body;
  // An empty body is accepted here, unlike in PublishWith, and a bad one is answered with the
  // parser's own message.
  if (Error e = reqbody::ParseOptional(c, body)) return http::Fail(400, e.Message());
  if (Error e = si::Revoke(c.RequestContext(), DepsOf(s), *id, who->user->ID, who->tenant->ID, body.reason,
                           body.show_reason)) {
    if (e.Is(si::ErrInsightNotFound())) return http::Fail(404, "not found");
    if (e.Is(si::ErrNotYetPublished())) return http::Fail(409, "insight has not been published");
    return http::ServerFail("revoke failed", WithKind(ErrorKind::kInternal, e));
  }
  return api::SendJSON(c, 200, OJson{{"status", "revoked"}, {"insight_id", id->String()}});
}

Error ExportInsight(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid insight id");
  if (!id.ok()) return id.error();
  ExportBody body;
  if (Error e = reqbody::ParseOptional(c, body)) return http::Fail(400, e.Message());
  auto r = ExportMarkdown(c.RequestContext(), *s.db, body.include_query, who->tenant->ID,
                          AllowedTLPs(who->user->TLP), *id);
  if (!r.ok()) {
    // A denied export is told why, in the service's own words; other failures get fixed texts.
    if (r.error().Is(ErrExportDenied())) return http::Fail(403, r.error().Message());
    if (data::IsNotFound(r.error())) return http::Fail(404, "not found");
    return http::ServerFail("failed to export", WithKind(ErrorKind::kInternal, r.error()));
  }
  // A plain substring search: "text/html, application/json;q=0.5" also selects JSON, as preference
  // weights are not compared. With no match the Markdown goes out as a file.
  if (c.Get("Accept").find("application/json") != std::string_view::npos) {
    return api::SendJSON(c, 200, OJson{{"markdown", r->markdown}, {"filename", r->filename}});
  }
  c.Status(200);
  c.Set("Content-Type", "text/markdown; charset=utf-8");
  c.Set("Content-Disposition", HeaderSafe("attachment; filename=\"" + r->filename + "\""));
  return c.Send(std::move(r->markdown));
}

}  // namespace nq::insight::rest
