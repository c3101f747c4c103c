/*
 * Keeps sample bytes in two places: the sealed bytes as an object in the blob store, and their
 * hash, names and encryption key in a database row that points at the object. Store checks
 * admission and node ownership, then reuses, restores or creates a copy, writing the object before
 * the row. OpenRaw goes the other way, from row to object to plaintext, and OpenPasswordZip packs
 * its result. Lookups go through the tenant, so the id of another tenant's sample answers as not
 * found. Delete removes the object first, because the row holds the only key to it.
 */
#include "samples/sample_store.h"

#include "blobstore/seal.h"
#include "blobstore/store.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/node_sample.h"
#include "data/gen/tenant.h"

#include <openssl/sha.h>

namespace nq::samplestore {

namespace {

namespace ns = data::nodesample;
namespace gn = data::graphnode;

// Carries this package's own text while Unwrap still exposes the database error. The kind is
// kUnavailable whatever the kind of the cause.
class DatabaseFailure : public ErrorBase {
 public:
  DatabaseFailure(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  ErrorKind Kind() const override { return ErrorKind::kUnavailable; }

 private:
  std::string text_;
  Error cause_;
};

// The cause's message goes into the text as well as the chain, as in "samplestore: list: "
// followed by the database's words.
Error DbFailure(std::string_view prefix, const Error& cause) {
  return Error(std::make_shared<DatabaseFailure>(std::string(prefix) + cause.Message(), cause));
}

ns::Pred OfTenant(const Uuid& tenant) { return ns::Tenant.HasWith({data::tenant::ID(tenant)}); }

data::Bytes ToBytes(const std::string& s) { return data::Bytes(s.begin(), s.end()); }
std::string FromBytes(const data::Bytes& b) { return std::string(b.begin(), b.end()); }

// The tenant's row; data-layer errors (not-found included) unchanged.
Result<SamplePtr> Row(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& sample) {
  return db.NodeSample().Query().Where({ns::ID(sample), OfTenant(tenant)}).Only(ctx);
}

// Puts new bytes under the object key the row already has. Encrypt returns a key along with the
// blob, so the row's old EncKey cannot open the new object and has to be replaced in the same
// operation.
Result<SamplePtr> RestoreBytes(const Context& ctx, const Where& w, const SamplePtr& row, const std::string& bytes) {
  auto sealed = blobstore::Encrypt(bytes);
  if (!sealed.ok()) return Wrap(sealed.error(), "samplestore: re-encrypt: ");
  if (Error e = w.blobs.Put(ctx, row->ObjectKey, std::move(sealed->blob))) return Wrap(e, "samplestore: restore put: ");
  auto saved = row->Update()
                   .SetEncKey(ToBytes(sealed->key))
                   .SetSizeBytes(static_cast<int64_t>(bytes.size()))
                   .Save(ctx);
  // Without the new key in the row the object just written could not be decrypted. Dropping it
  // puts the row back to "object missing", which the next Store of the same bytes can restore
  // again.
  if (!saved.ok()) {
    (void)w.blobs.Delete(ctx, row->ObjectKey);
    return DbFailure("samplestore: rebind row: ", saved.error());
  }
  return *saved;
}

}  // namespace

// This and the errors below are built once, on first call, and returned by reference, so they do
// not depend on the initialization order of other globals.
const Error& ErrStorageDisabled() {
  static const Error e = NewError(ErrorKind::kForbidden, "sample storage is not enabled for this tenant");
  return e;
}
const Error& ErrSampleEmpty() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "sample is empty");
  return e;
}
const Error& ErrSampleTooLarge() {
  static const Error e = NewError(ErrorKind::kUnprocessable, "sample exceeds the maximum size");
  return e;
}
const Error& ErrSamplePurged() {
  static const Error e = NewError(ErrorKind::kNotFound, "sample bytes have been purged");
  return e;
}
const Error& ErrBytesUnavailable() {
  static const Error e = NewError(ErrorKind::kNotFound,
                                  "sample bytes are no longer available (storage was non-durable or the sample "
                                  "expired) \u2014 re-pull or re-upload the sample");
  return e;
}

bool IsDatabaseFailure(const Error& e) { return e.As<DatabaseFailure>() != nullptr; }

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return strings::Hex(d, sizeof d);
}

// Both separators count on every platform: "C:\tmp\a.exe" gives "a.exe" and "x/../b" gives "b".
// "dir/" leaves nothing after the cut and falls back to the hash name.
std::string SafeFileName(std::string_view name, std::string_view sha256) {
  if (name.empty()) return "";
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (char ch : name) {
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 sequences; as a signed char they
    // would be negative and fail the 0x20 test.
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u != 0x7f) out += ch;
  }
  if (out.empty() || out == "." || out == "..") return std::string(sha256) + ".bin";
  return out;
}

Error CheckAdmissible(const Context& ctx, const data::Client& db, const Uuid& tenant_id, size_t size) {
  auto tenant = db.Tenant().Get(ctx, tenant_id);
  // A tenant that cannot be loaded is answered like one with the switch off, so nothing is stored
  // unless the switch was really read as on.
  if (!tenant.ok() || !(*tenant)->SampleStorageEnabled) return ErrStorageDisabled();
  if (size == 0) return ErrSampleEmpty();
  // Exactly 104857600 bytes pass; one more gives "sample exceeds the maximum size (104857601
  // bytes; max 104857600)".
  if (static_cast<int64_t>(size) > kMaxSampleBytes) {
    return WrapWithText(ErrSampleTooLarge(),
                        fmt::format("{} ({} bytes; max {})", ErrSampleTooLarge().Message(), size, kMaxSampleBytes));
  }
  return Error();
}

Result<SamplePtr> Store(const Context& ctx, const Where& w, const NewSample& in, std::string bytes) {
  if (Error e = CheckAdmissible(ctx, w.db, in.tenant, bytes.size())) return e;
  // The node id comes from the caller, so it must be shown to belong to the tenant before a row
  // links the two.
  auto owned =
      w.db.GraphNode().Query().Where({gn::ID(in.node), gn::Org.HasWith({data::tenant::ID(in.tenant)})}).Exist(ctx);
  if (!owned.ok()) return DbFailure("samplestore: node lookup: ", owned.error());
  if (!*owned) return NewError("samplestore: node not found in tenant");
  const std::string sha = Sha256Hex(bytes);

  // A match needs the same tenant, node and hash and a row that is not purged. The same bytes on
  // another node, or after a purge, get a new row and object.
  auto same = w.db.NodeSample()
                  .Query()
                  .Where({OfTenant(in.tenant), ns::Node.HasWith({gn::ID(in.node)}), ns::SHA256.EQ(sha),
                          ns::PurgedAt.IsNil()})
                  .First(ctx);
  if (same.ok()) {
    // A row alone does not prove the bytes are still there, so the object is checked before the
    // row is handed back.
    auto there = w.blobs.Exists(ctx, (*same)->ObjectKey);
    if (!there.ok()) return Wrap(there.error(), "samplestore: check existing blob: ");
    if (*there) return *same;
    return RestoreBytes(ctx, w, *same, bytes);
  }

  // Taken now because bytes is emptied below, before the row is built.
  const int64_t size = static_cast<int64_t>(bytes.size());
  auto sealed = blobstore::Encrypt(bytes);
  if (!sealed.ok()) return Wrap(sealed.error(), "samplestore: encrypt: ");
  bytes = std::string();  // the plaintext is not needed past here
  // A random key rather than the hash: rows with equal bytes own separate objects, so deleting one
  // leaves the other readable.
  const std::string key = Uuid::New().String();
  // The object goes first, so a saved row has had its object written. If the row then fails, the
  // object is deleted again, as nothing would refer to it.
  if (Error e = w.blobs.Put(ctx, key, std::move(sealed->blob))) return Wrap(e, "samplestore: put blob: ");
  // Microseconds, as both databases keep them: the answer of this call and of
  // every later read show the same time.
  const Time now = Time::Now().Truncate(1000);
  auto b = w.db.NodeSample()
               .Create()
               .SetCreatedAt(now)
               .SetUpdatedAt(now)
               .SetUploadedAt(now)
               .SetObjectKey(key)
               .SetSHA256(sha)
               .SetSizeBytes(size)
               .SetEncKey(ToBytes(sealed->key))
               .SetSource(in.source.empty() ? "upload" : in.source)
               .SetNodeID(in.node)
               .SetTenantID(in.tenant);
  if (!in.content_type.empty()) b.SetContentType(in.content_type);
  if (const std::string name = SafeFileName(in.filename, sha); !name.empty()) b.SetOriginalFilename(name);
  if (!in.uploader.IsNil()) b.SetUploadedByID(in.uploader);
  auto row = b.Save(ctx);
  if (!row.ok()) {
    (void)w.blobs.Delete(ctx, key);
    return DbFailure("samplestore: save metadata: ", row.error());
  }
  return *row;
}

Result<Opened> OpenRaw(const Context& ctx, const Where& w, const Uuid& tenant, const Uuid& sample) {
  auto row = Row(ctx, w.db, tenant, sample);
  if (!row.ok()) {
    // Not-found passes through unchanged so callers can tell it from a database failure, which
    // gets this package's text.
    if (data::IsNotFound(row.error())) return row.error();
    return DbFailure("samplestore: ", row.error());
  }
  const data::NodeSample& r = **row;
  // Checked before the blob store is asked, so a purged sample is reported as purged and not as
  // lost bytes.
  if (r.PurgedAt) return ErrSamplePurged();
  auto blob = w.blobs.Get(ctx, r.ObjectKey);
  if (!blob.ok()) {
    if (blobstore::IsNotFound(blob.error())) return ErrBytesUnavailable();
    return Wrap(blob.error(), "samplestore: get blob: ");
  }
  auto plain = blobstore::Decrypt(*blob, FromBytes(r.EncKey));
  if (!plain.ok()) return Wrap(plain.error(), "samplestore: decrypt: ");
  Opened out;
  out.bytes = std::move(*plain);
  // The stored name is cut again on the way out, so a row holding a path still yields a bare file
  // name.
  out.filename = r.OriginalFilename.empty() ? r.SHA256 + ".bin" : SafeFileName(r.OriginalFilename, r.SHA256);
  out.sha256 = r.SHA256;
  return out;
}

Result<Archive> OpenPasswordZip(const Context& ctx, const Where& w, const Uuid& tenant, const Uuid& sample) {
  auto opened = OpenRaw(ctx, w, tenant, sample);
  if (!opened.ok()) return opened.error();
  auto zip = blobstore::PasswordZip(opened->filename, opened->bytes, blobstore::kSampleZipPassword);
  if (!zip.ok()) return zip.error();
  return Archive{std::move(*zip), opened->sha256 + ".zip"};
}

Result<std::vector<SamplePtr>> ListForNode(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                           const Uuid& node) {
  // The id breaks ties between rows with the same upload time, which keeps the order stable
  // between calls.
  auto rows = db.NodeSample()
                  .Query()
                  .Where({OfTenant(tenant), ns::Node.HasWith({gn::ID(node)})})
                  .Order(ns::UploadedAt.Desc())
                  .Order(ns::ID.Desc())
                  .All(ctx);
  if (!rows.ok()) return DbFailure("samplestore: list: ", rows.error());
  return rows;
}

Error Delete(const Context& ctx, const Where& w, const Uuid& tenant, const Uuid& sample) {
  auto row = Row(ctx, w.db, tenant, sample);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return row.error();
    return DbFailure("samplestore: ", row.error());
  }
  // If this fails the row stays, still holds the object key, and the deletion can be tried again.
  if (Error e = w.blobs.Delete(ctx, (*row)->ObjectKey)) return Wrap(e, "samplestore: delete blob: ");
  if (Error e = w.db.NodeSample().DeleteOneID((*row)->ID).Exec(ctx)) {
    // The row was there at the lookup, so not-found here means it went away in between.
    if (data::IsNotFound(e)) return e;
    return DbFailure("samplestore: delete: ", e);
  }
  return Error();
}

}  // namespace nq::samplestore
