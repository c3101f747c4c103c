// The sample routes: the tenant's storage switch, uploads and ingests of
// sample bytes, pulls from the outside repositories, the list of a node's
// samples, the archive download and deletion.
#include "api/graph/handlers.h"

#include "accounts/org/roles.h"
#include "blobstore/seal.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "core/spool.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/node_sample.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "http/errors.h"
#include "samples/pull.h"
#include "samples/sample_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::graph::rest {

namespace {

using OJson = nlohmann::ordered_json;

// The body shared by the ingest and the node upload. ReadUpload empties `data_base64` once it is
// decoded, so handlers must use the bytes returned beside it.
struct UploadSampleReq {
  std::string filename;
  std::string content_type;
  std::string data_base64;
};
NQ_BODY(UploadSampleReq, NQ_FIELD(filename) NQ_FIELD(content_type) NQ_FIELD(data_base64))

struct PullSampleReq {
  std::string source;
};
NQ_BODY(PullSampleReq, NQ_FIELD(source))

struct StorageReq {
  bool enabled = false;
};
NQ_BODY(StorageReq, NQ_FIELD(enabled))

// The largest upload body: the sample maximum in base64 and room for the
// other members.
constexpr size_t kUploadBodyLimit = (static_cast<size_t>(samplestore::kMaxSampleBytes) + 2) / 3 * 4 + (size_t{1} << 20);

samplestore::Where StoreOf(const Services& s) { return {*s.db, *s.blobs}; }

// Database, blob store, HTTP client and serve options must all be set, since each pointer is
// dereferenced here. The base addresses of both outside sources come from the options.
samplepull::Deps PullDeps(const Services& s) {
  return {*s.db, *s.blobs, *s.http, {s.options->malwarebazaar_url, s.options->triage_url}};
}

// The one JSON form of a sample, shared by ingest, upload, pull and list. `node_id` is present
// even without a node, as an empty string, while an empty content type or file name leaves its
// member out.
OJson SampleView(const data::NodeSample& r) {
  OJson j{{"id", r.ID.String()}};
  j["node_id"] = r.FkNodeSampleNode() ? r.FkNodeSampleNode()->String() : std::string();
  j["sha256"] = r.SHA256;
  j["size_bytes"] = r.SizeBytes;
  if (!r.ContentType.empty()) j["content_type"] = r.ContentType;
  if (!r.OriginalFilename.empty()) j["original_filename"] = r.OriginalFilename;
  j["source"] = r.Source;
  j["uploaded_at"] = r.UploadedAt.UTC().RFC3339();
  return j;
}

// Standard base64 with "=" padding; line breaks inside are skipped.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // Maps a byte to its six-bit value, with -1 for whatever lies outside the alphabet, blanks
  // included. It is built at compile time.
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Four characters fill 24 bits, which make up to three bytes. For "TWE=" the values 19, 22, 4
  // and a padding zero give 0x4D6100; with one pad the last byte is dropped, leaving "Ma".
  uint32_t acc = 0;
  int have = 0, pad = 0;
  for (char ch : in) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      ++pad;
      if (pad > 2) return std::nullopt;
      // Padding still shifts six zero bits in, so that the data bits land at the same place as in
      // a full group.
      acc <<= 6;
      ++have;
    } else {
      // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
      const int8_t v = kTable[static_cast<unsigned char>(ch)];
      // Data after a pad within the same group, as in "TQ=Q", is refused.
      if (v < 0 || pad > 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++have;
    }
    if (have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
      if (pad < 1) out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
      if (pad > 0) break;  // nothing may follow the padding
    }
  }
  // An unfinished group is refused, so "TQ" without its "==" fails. Empty input never enters the
  // loop and yields an empty string, not a failure; callers must treat no bytes as a case of its
  // own.
  if (have != 0) return std::nullopt;
  return out;
}

// The rest after the padded quantum must be empty.
std::optional<std::string> DecodeSampleData(std::string_view text) {
  text = strings::Trim(text);
  const size_t eq = text.find('=');
  if (eq != std::string_view::npos) {
    // DecodeBase64 stops at the first padded group and would read "TWE=TWE=" as "Ma", silently
    // dropping the rest. This scan refuses such text: from the first "=" on, only more "=" and
    // line breaks may follow.
    const size_t after = text.find_first_not_of("=\r\n", eq);
    if (after != std::string_view::npos) return std::nullopt;
  }
  return DecodeBase64(text);
}

// A tenant that cannot be loaded reads as storage off, without an error. The value is only shown
// to the client; the refusal to store is decided by the sample store, not by this function.
bool StorageEnabled(const http::Ctx& c, const Services& s, const Uuid& tenant) {
  auto t = s.db->Tenant().Get(c.RequestContext(), tenant);
  return t.ok() && (*t)->SampleStorageEnabled;
}

// The answers of the sample store's failures.
Error SampleFail(const Error& err, std::string_view server_text) {
  using namespace samplestore;
  // Known failures come first, each with its own status, and the original error goes along as the
  // cause. `server_text` is used only for a database failure; whatever is left answers 500 with
  // its own message.
  if (err.Is(ErrStorageDisabled())) {
    return http::Fail(400, "sample storage is off for this tenant \u2014 enable it in Settings", err);
  }
  if (err.Is(ErrSampleTooLarge())) return http::Fail(413, err.Message(), err);
  if (err.Is(ErrSampleEmpty())) return http::Fail(400, "no bytes supplied", err);
  if (err.Is(ErrSamplePurged())) return http::Fail(410, "sample bytes have been purged", err);
  if (err.Is(ErrBytesUnavailable())) return http::Fail(410, ErrBytesUnavailable().Message(), err);
  if (data::IsNotFound(err)) return http::Fail(404, "not found", err);
  if (IsDatabaseFailure(err)) return http::ServerFail(std::string(server_text), err);
  return http::Fail(500, err.Message(), err);
}

Error PullFail(const Error& err) {
  using namespace samplepull;
  if (err.Is(samplepull::ErrNodeNotFound())) return http::Fail(404, "node not found", err);
  if (err.Is(ErrNoHash())) return http::Fail(400, "node has no md5/sha1/sha256 hash to pull", err);
  if (err.Is(ErrNeedsSHA256())) return http::Fail(400, "MalwareBazaar needs a sha256 hash", err);
  if (err.Is(ErrNoAPIKey())) {
    return http::Fail(400,
                      "configure the source's API key under Integrations first (MalwareBazaar \u2192 OSINT feeds, "
                      "Triage \u2192 IOC Enrichment)",
                      err);
  }
  if (err.Is(ErrUnknownSource())) return http::Fail(400, "unsupported pull source (malwarebazaar or triage)", err);
  // A failed fetch answers 502, which tells trouble at the outside source from trouble here.
  // Failures not listed here, such as storage being off or a sample too large, fall through to the
  // answers shared with uploads.
  if (IsFetchError(err)) return http::Fail(502, err.Message(), err);
  return SampleFail(err, "failed to pull sample");
}

// Reads the upload body (after the caller's checks) and its sample bytes;
// a refusal is the answer.
Result<std::pair<UploadSampleReq, std::string>> ReadUpload(http::Ctx& c) {
  // Callers do their own checks before calling this, so that a request refused by them is not
  // received and decoded first.
  if (Error e = c.ReceiveBody()) return e;
  const Spool& body = c.SpooledBody();
  auto view = body.View(0, body.size());
  if (!view.ok()) return Error(http::ServerFail("failed to read the upload", view.error()));
  UploadSampleReq in;
  if (Error e = reqbody::DecodeBody(c.Get("Content-Type"), view->bytes(), in, true)) return http::BadRequest(e);
  // The content type is kept as given and may travel in a header line later;
  // the file name loses its control characters when it is stored.
  if (std::any_of(in.content_type.begin(), in.content_type.end(),
                  [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; })) {
    return Error(http::Fail(400, "content_type must not contain control characters"));
  }
  auto bytes = DecodeSampleData(in.data_base64);
  if (!bytes) return Error(http::Fail(400, "data_base64 is not valid base64"));
  // The encoded text has served its purpose; emptying it keeps the returned request from carrying
  // the sample a second time.
  in.data_base64 = std::string();
  return std::make_pair(std::move(in), std::move(*bytes));
}

}  // namespace

Error GetSampleStorage(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  return api::SendJSON(c, 200, OJson{{"enabled", StorageEnabled(c, s, who->tenant->ID)}});
}

Error SetSampleStorage(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  // Reading the switch needs only a tenant context, while changing it for the whole tenant needs
  // this role.
  if (!accounts::IsOrgAdmin(*who->user)) return http::Fail(403, "org_admin role required");
  StorageReq in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (Error e = s.db->Tenant().UpdateOneID(who->tenant->ID).SetSampleStorageEnabled(in.enabled).Exec(c.RequestContext())) {
    return http::ServerFail("failed to update setting", e);
  }
  return api::SendJSON(c, 200, OJson{{"enabled", in.enabled}});
}

// Stores bytes without a node given by the caller: the SHA-256 of the bytes is the node's value,
// so ingesting the same bytes again finds the node instead of making another.
Error IngestSample(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto upload = ReadUpload(c);
  if (!upload.ok()) return upload.error();
  auto& [in, bytes] = *upload;
  // Valid base64 may decode to nothing. It is tested before the hash, or a node would be made for
  // the hash of empty input.
  if (bytes.empty()) return http::Fail(400, "no bytes supplied");
  const Context& ctx = c.RequestContext();
  const Uuid tenant = who->tenant->ID;
  // Bytes the store would refuse (storage off, too large) make no node.
  if (Error e = samplestore::CheckAdmissible(ctx, *s.db, tenant, bytes.size())) return SampleFail(e, "failed to store sample");
  // Taken before the bytes are moved into the store below.
  const std::string hash = samplestore::Sha256Hex(bytes);
  auto node = FindNodeByValue(ctx, *s.db, tenant, "hbi", hash);
  // Only a node that was not found is created. Another lookup failure skips this and is answered
  // below, since creating then could duplicate a node that exists.
  if (!node.ok() && data::IsNotFound(node.error())) {
    NewNode n;
    n.type_name = "hbi";
    n.tlp = "amber";
    n.properties = {{"value", hash}, {"hash_type", "sha256"}};
    n.actor = who->user->ID;
    n.tenant = tenant;
    n.source_system = "manual";
    n.followups = s.graph_followups;
    node = CreateNode(ctx, *s.db, n);
  }
  if (!node.ok()) return http::ServerFail("failed to resolve node", node.error());
  const Uuid node_id = (*node)->ID;
  auto stored = samplestore::Store(ctx, StoreOf(s), {in.filename, in.content_type, "upload", tenant, who->user->ID, node_id},
                                   std::move(bytes));
  if (!stored.ok()) return SampleFail(stored.error(), "failed to store sample");
  return api::SendJSON(c, 201, OJson{{"node_id", node_id.String()}, {"sample", SampleView(**stored)}});
}

Error ListNodeSamples(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto node = api::PathUuid(c, "id", "invalid node id");
  if (!node.ok()) return node.error();
  auto rows = samplestore::ListForNode(c.RequestContext(), *s.db, who->tenant->ID, *node);
  if (!rows.ok()) return http::ServerFail("failed to list samples", rows.error());
  OJson list = OJson::array();
  for (const auto& r : *rows) list.push_back(SampleView(*r));
  // The switch is sent along because samples already stored are listed whether or not storage is
  // on now.
  return api::SendJSON(c, 200, OJson{{"samples", std::move(list)}, {"storage_enabled", StorageEnabled(c, s, who->tenant->ID)}});
}

Error UploadNodeSample(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto node = api::PathUuid(c, "id", "invalid node id");
  if (!node.ok()) return node.error();
  // The id in the path is parsed first, so a malformed one is refused before the body is read.
  // Empty or oversized bytes are left to the store, whose errors SampleFail turns into 400 and
  // 413.
  auto upload = ReadUpload(c);
  if (!upload.ok()) return upload.error();
  auto& [in, bytes] = *upload;
  auto stored = samplestore::Store(c.RequestContext(), StoreOf(s),
                                   {in.filename, in.content_type, "upload", who->tenant->ID, who->user->ID, *node},
                                   std::move(bytes));
  if (!stored.ok()) return SampleFail(stored.error(), "failed to store sample");
  return api::SendJSON(c, 201, SampleView(**stored));
}

Error PullNodeSample(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto node = api::PathUuid(c, "id", "invalid node id");
  if (!node.ok()) return node.error();
  PullSampleReq in;
  // The body may be absent; the source is then still empty and takes the default below.
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  if (in.source.empty()) in.source = "malwarebazaar";
  // Refuses an unknown source before any pull begins. Normalize serves only as the test: Pull
  // receives the name as the caller wrote it.
  if (samplepull::Normalize(in.source).empty()) {
    return http::Fail(400, "unsupported pull source (malwarebazaar or triage)");
  }
  auto pulled = samplepull::Pull(c.RequestContext(), PullDeps(s), in.source, who->tenant->ID, who->user->ID, *node);
  if (!pulled.ok()) return PullFail(pulled.error());
  return api::SendJSON(c, 201, SampleView(**pulled));
}

Error DownloadNodeSample(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid sample id");
  if (!id.ok()) return id.error();
  // The tenant goes along with the sample id, so the lookup is not made by id alone.
  auto zip = samplestore::OpenPasswordZip(c.RequestContext(), StoreOf(s), who->tenant->ID, *id);
  if (!zip.ok()) return SampleFail(zip.error(), "failed to open sample");
  // Status and headers are set only once the archive is open, so a failure above is still answered
  // as an ordinary error.
  c.Status(200);
  c.Set("Content-Type", "application/zip");
  c.Set("Content-Disposition", "attachment; filename=\"" + zip->name + "\"");
  // The archive is locked with a fixed password, which travels in this header so that the client
  // can open it.
  c.Set("X-Sample-Zip-Password", blobstore::kSampleZipPassword);
  return c.Send(std::move(zip->bytes));
}

Error DeleteNodeSample(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = api::PathUuid(c, "id", "invalid sample id");
  if (!id.ok()) return id.error();
  if (Error e = samplestore::Delete(c.RequestContext(), StoreOf(s), who->tenant->ID, *id)) {
    return SampleFail(e, "failed to delete sample");
  }
  return api::SendJSON(c, 200, OJson{{"status", "deleted"}});
}

void AcceptSampleUploads(http::Router& api) {
  // These paths must match the ones mounted in Register. The pull route is left out because its
  // body holds only a source name. Spooling goes with ReadUpload, which reads the body through
  // SpooledBody.
  for (const char* path : {"/samples/ingest/", "/graph/nodes/:id/samples/"}) {
    api.app().AcceptLargeBody("POST", api.prefix() + path, kUploadBodyLimit, http::BodyStore::kSpool,
                              http::BodyLimit::kOwn);
  }
}

}  // namespace nq::graph::rest
