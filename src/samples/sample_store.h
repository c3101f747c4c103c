// A tenant's malware samples attached to graph nodes: the bytes sealed under a
// key of their own in the blob store, a NodeSample row with the metadata and
// the key. Storing needs the tenant's sample storage switched on; the same
// bytes stored again for a node give back its row (restoring a lost object).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Client;
class NodeSample;
}  // namespace nq::data
namespace nq::blobstore {
class Store;
}

namespace nq::samplestore {

inline constexpr int64_t kMaxSampleBytes = 104857600;

const Error& ErrStorageDisabled();   // "sample storage is not enabled for this tenant"
const Error& ErrSampleEmpty();       // "sample is empty"
const Error& ErrSampleTooLarge();    // "sample exceeds the maximum size", wrapped "(%d bytes; max %d)"
const Error& ErrSamplePurged();      // "sample bytes have been purged"
const Error& ErrBytesUnavailable();  // "sample bytes are no longer available (...) — re-pull or re-upload the sample"

// A failure of the database under a sample operation: its text is this
// package's ("samplestore: save metadata: ..."); answers show a generic one.
bool IsDatabaseFailure(const Error& e);

using SamplePtr = std::shared_ptr<data::NodeSample>;

struct Where {
  const data::Client& db;
  const blobstore::Store& blobs;
};

struct NewSample {
  std::string filename;
  std::string content_type;
  std::string source;  // empty: "upload"
  Uuid tenant;
  Uuid uploader;  // nil: none
  Uuid node;
};

// Steps 1 to 3 of Store: the tenant's switch (first, whatever the bytes), then
// the size (empty, above the maximum).
Error CheckAdmissible(const Context& ctx, const data::Client& db, const Uuid& tenant, size_t size);

// Checks the switch before the bytes.
Result<SamplePtr> Store(const Context& ctx, const Where& w, const NewSample& in, std::string bytes);

struct Opened {
  std::string bytes;
  std::string filename;  // the uploaded name, else sha256 + ".bin"
  std::string sha256;
};
Result<Opened> OpenRaw(const Context& ctx, const Where& w, const Uuid& tenant, const Uuid& sample);

struct Archive {
  std::string bytes;
  std::string name;  // sha256 + ".zip"
};
Result<Archive> OpenPasswordZip(const Context& ctx, const Where& w, const Uuid& tenant, const Uuid& sample);

// Newest first, purged rows included; an unknown node gives none.
Result<std::vector<SamplePtr>> ListForNode(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                           const Uuid& node);

Error Delete(const Context& ctx, const Where& w, const Uuid& tenant, const Uuid& sample);

// A file name from an upload or an archive as stored: metadata only, cut to
// its last segment ("/" and "\\"), control characters dropped; what is left of
// a name that was given but is "", "." or ".." becomes sha256 + ".bin". An
// empty name stays empty.
std::string SafeFileName(std::string_view name, std::string_view sha256);

// SHA-256 as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace nq::samplestore
