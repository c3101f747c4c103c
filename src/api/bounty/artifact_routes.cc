/*
 * Serves a bounty's one artifact: upload, metadata and download. Each handler settles who may act
 * before it touches the store: uploads go through their own role, owner and status checks, while
 * both reads share BountyIDForArtifactAccess, which hands back the bounty id only when access is
 * granted. An upload then receives its body into a spool, picks the file part, checks it and
 * passes a view of its bytes to the store. The answers to upload and metadata are built by one
 * function, so they carry the same fields. The large-body setting made at registration belongs
 * with the spool the upload handler reads.
 */
#include "api/bounty/routes.h"

#include "api/bounty/answers.h"
#include "api/caller/request.h"
#include "bounty/bounty.h"
#include "bounty/artifact.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/spool.h"
#include "core/serve_options.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_artifact.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::bountyroutes {
namespace artifacthandlers {
namespace {

// 512 MiB, or 536870912 bytes, for the file part alone. The shift is done in 64 bits, and the
// number appears in the 413 answer. The limit on the whole body is set apart from this one, in
// RegisterArtifactRoutes.
constexpr int64_t kMaxArtifactBytes = int64_t{512} << 20;

// May be null when the service has no store, so each handler tests the result before using it.
const bountyartifact::Artifacts* ArtifactsOf(const Services& s) { return s.bounty_artifacts; }

// Must stay in step with the download route registered at the end of the file; the API prefix is
// written out here rather than taken from the router.
std::string DownloadURL(const Uuid& bounty) { return fmt::format("/api/v1/bounty/{}/artifact/download/", bounty.String()); }

// The bounty with its owner, or the answer.
Result<std::shared_ptr<data::Bounty>> LoadBounty(http::Ctx& c, const Services& s, const Uuid& id) {
  // The tenant edge is loaded along with the row because both users of this function decide
  // ownership from Edges.Tenant.
  auto b = s.db->Bounty().Query().Where(data::bounty::ID(id)).With(data::bounty::Tenant).Only(c.RequestContext());
  if (!b.ok()) {
    if (data::IsNotFound(b.error())) return Error(http::Fail(404, "bounty not found"));
    return Error(http::ServerFail("failed to load bounty", b.error()));
  }
  return b;
}

// The bounty id when the caller may read the bounty's artifact, else the
// answer. Only the bounty's visibility decides: a public one is open to every
// caller, a private one to its own tenant, the administrator and verified
// users; any other visibility hides it. Having answered the bounty, its TLP
// marking and the list views play no part.
Result<Uuid> BountyIDForArtifactAccess(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid bounty id");
  if (!id.ok()) return id.error();
  auto b = LoadBounty(c, s, *id);
  if (!b.ok()) return b.error();
  const std::string& visibility = (*b)->Visibility;
  if (visibility == "public") return *id;
  // The same answer as for a bounty that does not exist, so a hidden one cannot be told from a
  // missing one.
  if (visibility != "private") return Error(http::Fail(404, "bounty not found"));
  // A bounty without a loaded tenant has no owner here, so it is left to the role and verification
  // checks below.
  const bool owner = (*b)->Edges.Tenant && (*b)->Edges.Tenant->ID == who->tenant->ID;
  if (owner || who->user->RoleType == "admin") return *id;
  // Verification is read from the database at the time of the call. A failed lookup grants nothing
  // and ends in the 403.
  auto me = s.db->User().Get(c.RequestContext(), who->user->ID);
  if (me.ok() && (*me)->Verified) return *id;
  return Error(http::Fail(403, "verified researchers only"));
}

// The base name of an uploaded file: what follows the last "/" or "\", without
// control characters; "artifact" when nothing is left.
std::string BaseName(std::string_view name) {
  // Both separators count whatever the platform: "C:\tmp\a.bin" gives "a.bin", and "dir/" leaves
  // nothing and so becomes "artifact".
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (unsigned char ch : name) {
    // Bytes from 0x80 up are kept, so UTF-8 names survive; Disposition deals with them later.
    if (ch < 0x20 || ch == 0x7f) continue;
    out.push_back(static_cast<char>(ch));
  }
  if (out.empty() || out == "." || out == "..") return "artifact";
  return out;
}

// attachment; filename="<ASCII form>" and, for a name beyond ASCII,
// filename*=UTF-8''<percent-encoded>.
std::string Disposition(const std::string& name) {
  // Control characters are not filtered here; UploadArtifact removes them through BaseName before
  // the name goes to the store.
  std::string plain;
  bool ascii = true;
  for (unsigned char ch : name) {
    if (ch >= 0x80) {
      ascii = false;
      // A quote or backslash is escaped so that it cannot end the quoted string early.
      plain.push_back('_');
    } else if (ch == '"' || ch == '\\') {
      plain.push_back('\\');
      plain.push_back(static_cast<char>(ch));
    } else {
      plain.push_back(static_cast<char>(ch));
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  if (!ascii) {
    out += "; filename*=UTF-8''";
    // Works byte by byte: "é" is C3 A9 in UTF-8, so it becomes "%C3%A9" here and "__" in the ASCII
    // form.
    for (unsigned char ch : name) {
      if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '~') {
        out.push_back(static_cast<char>(ch));
      } else {
        out += fmt::format("%{:02X}", ch);
      }
    }
  }
  return out;
}

// The answer carries the archive's password, so call this only after the caller has passed an
// access check.
OJson MetadataJSON(const bountyartifact::Metadata& m, const Uuid& bounty) {
  return OJson{{"object_key", m.object_key},     {"password", m.password},
               {"size_bytes", m.size_bytes},     {"original_filename", m.original_filename},
               {"content_type", m.content_type}, {"uploaded_at", m.uploaded_at.UTC().RFC3339()},
               {"download_url", DownloadURL(bounty)}};
}

Error UploadArtifact(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  const std::string& role = who->user->RoleType;
  if (role != "operator" && role != "admin") return http::Fail(403, "only operators can upload artifacts");
  auto id = api::PathUuid(c, "id", "invalid bounty id");
  if (!id.ok()) return id.error();
  auto b = LoadBounty(c, s, *id);
  if (!b.ok()) return b.error();
  // An administrator may upload for any tenant; an operator needs the bounty's tenant to be loaded
  // and to be their own.
  if (role != "admin" && (!(*b)->Edges.Tenant || (*b)->Edges.Tenant->ID != who->tenant->ID)) {
    return http::Fail(403, "bounty belongs to another tenant");
  }
  if ((*b)->Status == "closed" || (*b)->Status == "canceled") return http::Fail(409, "bounty is not open");
  // The body is taken in only now, so a call refused for role, owner or status is answered before
  // its upload is received.
  if (Error e = c.ReceiveBody()) return e;
  const Spool& body = c.SpooledBody();
  auto parts = reqbody::ScanMultipartParts(c.Get("Content-Type"), body);
  if (!parts.ok()) return http::Fail(400, "file is required", parts.error());
  // Points into *parts, which must therefore outlive it. The first file part named "file" wins; a
  // plain form field of that name is passed over.
  const reqbody::FormPartAt* file = nullptr;
  for (const auto& p : *parts) {
    if (p.name == "file" && p.is_file) {
      file = &p;
      break;
    }
  }
  if (!file) return http::Fail(400, "file is required");
  // The content type is kept as given (the name loses its control characters).
  if (std::any_of(file->content_type.begin(), file->content_type.end(),
                  [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; })) {
    return http::Fail(400, "content_type must not contain control characters");
  }
  // A file of exactly the limit passes; one byte more is refused.
  if (static_cast<int64_t>(file->size) > kMaxArtifactBytes) {
    return http::Fail(413, fmt::format("file too large; limit is {} bytes", kMaxArtifactBytes));
  }
  auto view = body.View(file->offset, file->size);
  if (!view.ok()) return http::ServerFail("failed to read upload", view.error());
  if (view->bytes().empty()) return http::Fail(400, "file is empty");
  const bountyartifact::Artifacts* store = ArtifactsOf(s);
  // Tested after the request's own checks, so a bad upload gets its 4xx answer even when there is
  // no store.
  if (!store) return http::ServerFail("failed to upload artifact", NewError("no artifact store"));
  const std::string name = BaseName(file->filename);
  auto row = store->Upload(c.RequestContext(), name, file->content_type, view->bytes(), *id);
  if (!row.ok()) {
    if (row.error().Is(bountyartifact::ErrAlreadyHasArtifact())) {
      return http::Fail(409, "bounty already has an artifact");
    }
    return http::ServerFail("failed to upload artifact", row.error());
  }
  const auto& r = **row;
  OJson out{{"id", r.ID.String()}};
  // The Metadata values are given by position, so their order here must follow the struct's.
  const OJson meta =
      MetadataJSON({r.ObjectKey, r.Password, r.SizeBytes, r.OriginalFilename, r.ContentType, r.UploadedAt}, *id);
  for (const auto& [k, v] : meta.items()) out[k] = v;
  return api::SendJSON(c, 201, out);
}

Error GetArtifactMetadata(http::Ctx& c, const Services& s) {
  // Access comes first, so only a caller who may read the bounty's artifact learns whether there
  // is one.
  auto id = BountyIDForArtifactAccess(c, s);
  if (!id.ok()) return id.error();
  const bountyartifact::Artifacts* store = ArtifactsOf(s);
  if (!store) return http::ServerFail("failed to load artifact", NewError("no artifact store"));
  auto m = store->MetadataFor(c.RequestContext(), *id);
  if (!m.ok()) {
    if (m.error().Is(bountyartifact::ErrArtifactNotFound())) return http::Fail(404, "no artifact for this bounty");
    return http::ServerFail("failed to load artifact", m.error());
  }
  return api::SendJSON(c, 200, MetadataJSON(*m, *id));
}

Error DownloadArtifact(http::Ctx& c, const Services& s) {
  auto id = BountyIDForArtifactAccess(c, s);
  if (!id.ok()) return id.error();
  const bountyartifact::Artifacts* store = ArtifactsOf(s);
  if (!store) return http::ServerFail("failed to fetch artifact", NewError("no artifact store"));
  auto d = store->DownloadBytes(c.RequestContext(), *id);
  if (!d.ok()) {
    if (d.error().Is(bountyartifact::ErrArtifactNotFound())) return http::Fail(404, "no artifact for this bounty");
    return http::ServerFail("failed to fetch artifact", d.error());
  }
  // The stored name is the uploaded one, and the bytes go out as a zip, so "a.exe" is offered as
  // "a.exe.zip".
  const std::string& stored = d->row->OriginalFilename;
  c.Status(200);
  c.Set("Content-Type", "application/zip");
  c.Set("Content-Disposition", Disposition(stored.empty() ? "artifact.zip" : stored + ".zip"));
  return c.Send(std::move(d->bytes));
}

}  // namespace
}  // namespace artifacthandlers

void RegisterArtifactRoutes(http::Router& api, const Services& s) {
  // 64 MiB unless the options set a positive number of megabytes; 10 gives 10 << 20 = 10485760
  // bytes.
  size_t limit = size_t{64} << 20;
  if (s.options && s.options->body_limit_mb > 0) limit = static_cast<size_t>(s.options->body_limit_mb) << 20;
  // Takes the full path, prefix included, and must match the POST route below. kSpool goes with
  // the ReceiveBody and SpooledBody calls in UploadArtifact.
  api.app().AcceptLargeBody("POST", api.prefix() + "/bounty/:id/artifact/", limit, http::BodyStore::kSpool);
  api.Post("/bounty/:id/artifact/", http::Bind(artifacthandlers::UploadArtifact, s));
  api.Get("/bounty/:id/artifact/", http::Bind(artifacthandlers::GetArtifactMetadata, s));
  api.Get("/bounty/:id/artifact/download/", http::Bind(artifacthandlers::DownloadArtifact, s));
}

}  // namespace nq::bountyroutes
