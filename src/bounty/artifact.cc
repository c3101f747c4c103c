/*
 * Keeps one encrypted payload per bounty, split between a blob store and a database row. Upload
 * packs the bytes into an AES-encrypted ZIP under a random password, puts the archive in the store
 * and then saves its key and password in the row; the read methods start from the row and follow
 * its key. A purged row stays behind with PurgedAt set, reads as not found and is reused by the
 * next upload. The libzip callback lets EncryptZip write the archive directly into the string that
 * is handed to the store.
 */
#include "bounty/artifact.h"

#include "blobstore/store.h"
#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_artifact.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace nq::bountyartifact {
namespace {

namespace ba = data::bountyartifact;

std::string Base64URL(const unsigned char* p, size_t n) {
  // 32 bytes give 44 characters, of which one is padding, so the result has 43. EVP_EncodeBlock
  // also writes a NUL, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string ZipText(zip_error_t* e) {
  std::string t = zip_error_strerror(e);
  zip_error_fini(e);
  return t;
}

// A libzip source that writes the archive straight into a string, so the
// archive is held once (a buffer source would hold it again when copied out).
struct StringSink {
  std::string bytes;
  zip_uint64_t at = 0;  // read or write offset
  zip_error_t error;
};

// libzip drives the sink through these commands. A failing one stores its reason in s->error and
// returns -1, and libzip then fetches the reason with ZIP_SOURCE_ERROR.
zip_int64_t SinkCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<StringSink*>(state);
  switch (cmd) {
    case ZIP_SOURCE_BEGIN_WRITE:
      s->bytes.clear();
      s->at = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      // The string grows only past its end: a write after a seek back overwrites in place, as when
      // libzip completes an entry's header once the sizes are known.
      if (s->at + len > s->bytes.size()) s->bytes.resize(s->at + len);
      std::memcpy(s->bytes.data() + s->at, data, len);
      s->at += len;
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE:
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(s->at, s->bytes.size(), data, len, &s->error);
      if (to < 0) return -1;
      s->at = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->at);
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      s->bytes.clear();
      s->at = 0;
      return 0;
    case ZIP_SOURCE_OPEN:
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // The inner minimum keeps the subtraction from wrapping if at lies past the end. With 10
      // bytes and at = 8, a request for 4 yields 2 and the next yields 0, the end of the data.
      const zip_uint64_t n = std::min<zip_uint64_t>(len, s->bytes.size() - std::min<zip_uint64_t>(s->at, s->bytes.size()));
      if (n) std::memcpy(data, s->bytes.data() + s->at, n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = s->bytes.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      // A command handled above must also be listed here, or libzip takes it as unsupported; -1
      // ends the list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                            ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Releases what the archive writer holds on every way out.
struct ZipHandles {
  zip_source_t* out = nullptr;
  zip_t* archive = nullptr;
  ~ZipHandles() {
    // The archive goes first, as it still holds a reference to out.
    if (archive) zip_discard(archive);
    if (out) zip_source_free(out);
  }
};

}  // namespace

const Error& ErrAlreadyHasArtifact() {
  static const Error e = NewError(ErrorKind::kConflict, "bounty already has an artifact");
  return e;
}
const Error& ErrArtifactNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "bounty artifact not found");
  return e;
}

Result<Encrypted> EncryptZip(std::string_view name, std::string_view data) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return NewError("random password: RAND_bytes failed");
  Encrypted out;
  out.password = Base64URL(raw, sizeof raw);
  const std::string entry = name.empty() ? std::string("payload.bin") : std::string(name);

  StringSink sink;
  // Room for stored data and Deflate's worst case at once: the pages are
  // only resident once written, and the string never moves.
  sink.bytes.reserve(data.size() + data.size() / 100 + 65536);
  zip_error_init(&sink.error);
  // Declared after sink and so destroyed before it: releasing the source can still call back into
  // the sink.
  ZipHandles h;
  zip_error_t err;
  zip_error_init(&err);
  h.out = zip_source_function_create(SinkCallback, &sink, &err);
  if (!h.out) return NewError("zip encrypt header: " + ZipText(&err));
  // A second reference: the archive takes over one and h keeps the other, so the source outlives
  // zip_close.
  zip_source_keep(h.out);
  h.archive = zip_open_from_source(h.out, ZIP_TRUNCATE, &err);
  if (!h.archive) {
    zip_error_fini(&sink.error);
    return NewError("zip encrypt header: " + ZipText(&err));
  }
  zip_error_fini(&err);
  auto fail = [&](const char* step) {
    const std::string text = std::string(step) + zip_strerror(h.archive);
    zip_error_fini(&sink.error);
    return NewError(text);
  };
  // The entry reads the caller's bytes in place.
  zip_source_t* in = zip_source_buffer(h.archive, data.data(), data.size(), 0);
  if (!in) return fail("zip write: ");
  const zip_int64_t idx = zip_file_add(h.archive, entry.c_str(), in, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(in);
    return fail("zip write: ");
  }
  if (zip_set_file_compression(h.archive, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0 ||
      zip_file_set_encryption(h.archive, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, out.password.c_str()) != 0) {
    return fail("zip encrypt header: ");
  }
  // Compression, encryption and writing all happen in this call. On success it frees the archive,
  // so the handle is cleared to keep the destructor from discarding it again.
  if (zip_close(h.archive) != 0) return fail("zip close: ");
  h.archive = nullptr;
  zip_error_fini(&sink.error);
  out.archive = std::move(sink.bytes);
  return out;
}

Result<Row> Artifacts::Upload(const Context& ctx, std::string_view filename, std::string_view content_type,
                              std::string_view data, const Uuid& bounty) const {
  if (!blobs_) return NewError(ErrorKind::kUnavailable, "bountyartifact: object store is not configured");
  auto existing = db_.BountyArtifact().Query().Where(ba::Bounty.HasWith({data::bounty::ID(bounty)})).Only(ctx);
  if (!existing.ok() && !data::IsNotFound(existing.error())) {
    return Wrap(existing.error(), "check existing artifact: ");
  }
  // A purged row does not block a new upload; it is updated below instead of adding a second row.
  if (existing.ok() && !(*existing)->PurgedAt) return ErrAlreadyHasArtifact();
  Result<Encrypted> enc = NewError("encrypt payload: not run");
  {
    // Only the encryption runs under encrypting_; the database and store calls stay outside it, so
    // slow I/O does not hold up other uploads waiting to encrypt.
    encrypting_.acquire();
    enc = EncryptZip(filename, data);
    encrypting_.release();
  }
  if (!enc.ok()) return Wrap(enc.error(), "encrypt payload: ");
  // A new UUID per upload keeps a repeated upload from touching an earlier object.
  const std::string key = fmt::format("bounty/{}/{}.zip", bounty.String(), Uuid::New().String());
  const auto size = static_cast<int64_t>(enc->archive.size());
  // The object is stored before the row is written, so a saved row does not point at an object
  // that was never put.
  if (Error e = blobs_->Put(ctx, key, std::move(enc->archive))) return Wrap(e, "put object: ");
  const Time now = Time::Now();
  auto fill = [&](auto b) {
    b.SetObjectKey(key)
        .SetPassword(enc->password)
        .SetSizeBytes(size)
        .SetOriginalFilename(std::string(filename))
        .SetContentType(std::string(content_type))
        .SetUploadedAt(now);
    return b;
  };
  Result<Row> row = existing.ok() ? fill(db_.BountyArtifact().UpdateOneID((*existing)->ID)).ClearPurgedAt().Save(ctx)
                                  : fill(db_.BountyArtifact().Create()).SetBountyID(bounty).Save(ctx);
  // No row holds the key now, so the object is removed again. The result of that is ignored and
  // the row's error is the one reported.
  if (!row.ok()) {
    (void)blobs_->Delete(ctx, key);
    return Wrap(row.error(), existing.ok() ? "update artifact row: " : "create artifact row: ");
  }
  return row;
}

Result<Row> Artifacts::FindByBounty(const Context& ctx, const Uuid& bounty) const {
  auto row = db_.BountyArtifact().Query().Where(ba::Bounty.HasWith({data::bounty::ID(bounty)})).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrArtifactNotFound();
    return Wrap(row.error(), "query artifact: ");
  }
  if ((*row)->PurgedAt) return ErrArtifactNotFound();
  return row;
}

Result<Metadata> Artifacts::MetadataFor(const Context& ctx, const Uuid& bounty) const {
  auto row = FindByBounty(ctx, bounty);
  if (!row.ok()) return row.error();
  const auto& r = **row;
  return Metadata{r.ObjectKey, r.Password, r.SizeBytes, r.OriginalFilename, r.ContentType, r.UploadedAt};
}

Result<Artifacts::Download> Artifacts::DownloadBytes(const Context& ctx, const Uuid& bounty) const {
  auto row = FindByBounty(ctx, bounty);
  if (!row.ok()) return row.error();
  // Checked after the row, so a missing artifact is reported as such even without a store.
  if (!blobs_) return NewError(ErrorKind::kUnavailable, "fetch object: bountyartifact: object store is not configured");
  auto bytes = blobs_->Get(ctx, (*row)->ObjectKey);
  if (!bytes.ok()) return Wrap(bytes.error(), "fetch object: ");
  return Download{std::move(*bytes), *row};
}

Error Artifacts::Purge(const Context& ctx, const Uuid& bounty) const {
  auto row = db_.BountyArtifact().Query().Where(ba::Bounty.HasWith({data::bounty::ID(bounty)})).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return Error();
    return Wrap(row.error(), "query artifact: ");
  }
  if ((*row)->PurgedAt) return Error();
  if (!blobs_) return NewError("delete object: bountyartifact: object store is not configured");
  // The object goes before the row is marked. If the save then fails, the row still counts as
  // unpurged and a second Purge can run through, since deleting a missing object is no error.
  if (Error e = blobs_->Delete(ctx, (*row)->ObjectKey)) return Wrap(e, "delete object: ");
  auto saved = db_.BountyArtifact().UpdateOneID((*row)->ID).SetPassword("").SetPurgedAt(Time::Now()).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "mark purged: ");
  return Error();
}

}  // namespace nq::bountyartifact
