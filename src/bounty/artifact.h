// Bounty artifacts: the one file a bounty's poster hands to its researchers,
// packed into a ZIP archive whose single entry is Deflate-compressed and
// encrypted with WinZip AES (AE-2, AES-256) under a random password of its
// own, stored in the blob store under "bounty/<bounty>/<uuid>.zip", and purged
// once the bounty is awarded. The password is sealed on its row.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

namespace nq::blobstore {
class Store;
}
namespace nq::data {
class BountyArtifact;
class Client;
}  // namespace nq::data

namespace nq::bountyartifact {

using Row = std::shared_ptr<data::BountyArtifact>;

// "bounty already has an artifact" and "bounty artifact not found", compared by identity.
const Error& ErrAlreadyHasArtifact();
const Error& ErrArtifactNotFound();

// The artifact as readers see it.
struct Metadata {
  std::string object_key;
  std::string password;
  int64_t size_bytes = 0;
  std::string original_filename;
  std::string content_type;
  Time uploaded_at;
};

struct Encrypted {
  std::string archive;
  std::string password;  // 43 characters of unpadded URL-safe Base64 of 32 random bytes
};
// One entry named `name` ("payload.bin" when empty) holding `data`.
Result<Encrypted> EncryptZip(std::string_view name, std::string_view data);

class Artifacts {
 public:
  // `blobs` may be null: uploads then fail ("bountyartifact: object store is not configured").
  Artifacts(const data::Client& db, const blobstore::Store* blobs) : db_(db), blobs_(blobs) {}

  // At most two archives are built at once; more uploads wait their turn.
  Result<Row> Upload(const Context& ctx, std::string_view filename, std::string_view content_type,
                     std::string_view data, const Uuid& bounty) const;
  Result<Row> FindByBounty(const Context& ctx, const Uuid& bounty) const;
  Result<Metadata> MetadataFor(const Context& ctx, const Uuid& bounty) const;
  struct Download {
    std::string bytes;
    Row row;
  };
  Result<Download> DownloadBytes(const Context& ctx, const Uuid& bounty) const;
  // No row, or one already purged, is success.
  Error Purge(const Context& ctx, const Uuid& bounty) const;

 private:
  const data::Client& db_;
  const blobstore::Store* blobs_;
  mutable std::counting_semaphore<2> encrypting_{2};
};

}  // namespace nq::bountyartifact
