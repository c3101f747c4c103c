// Pulls of a hash indicator's sample from an outside repository
// (MalwareBazaar with the tenant's feed key, Hatching Triage with its
// enrichment key), stored through the sample store. Both deliver password
// archives, opened with the fixed sample password.
#pragma once

#include "samples/sample_store.h"

#include <string>
#include <vector>

namespace nq::net {
class HttpClient;
}

namespace nq::samplepull {

inline constexpr size_t kSearchReadBytes = 1048576;
inline constexpr size_t kDownloadReadBytes = 104861696;  // the sample maximum + 4096

const Error& ErrUnknownSource();  // "unknown pull source"
const Error& ErrNodeNotFound();   // "node not found in tenant"
const Error& ErrNoHash();         // "node has no md5/sha1/sha256 hash to pull"
const Error& ErrNeedsSHA256();    // "this source needs a sha256 hash"
const Error& ErrNoAPIKey();       // "pull source has no API key configured"

// A failure of an outside repository or of reading its archive.
class FetchError : public ErrorBase {
 public:
  explicit FetchError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  ErrorKind Kind() const override { return ErrorKind::kUnavailable; }

 private:
  std::string msg_;
};
bool IsFetchError(const Error& e);

struct Endpoints {
  std::string malwarebazaar;  // base address; the path "/api/v1/" is added
  std::string triage;         // base address; "/api/v0/..." is added
};

struct Deps {
  const data::Client& db;
  const blobstore::Store& blobs;
  const net::HttpClient& http;
  Endpoints endpoints;
};

// "malwarebazaar", "triage", or empty for a name that is no alias.
std::string Normalize(std::string_view name);
// Never fails: no on any failure. Asking about Triage creates the tenant's
// enrichment settings when it has none.
bool SourceConfigured(const Context& ctx, const data::Client& db, std::string_view name, const Uuid& tenant);
std::vector<std::string> ConfiguredSources(const Context& ctx, const data::Client& db, const Uuid& tenant);

Result<samplestore::SamplePtr> Pull(const Context& ctx, const Deps& d, std::string_view source, const Uuid& tenant,
                                    const Uuid& actor, const Uuid& node);

struct Best {
  samplestore::SamplePtr sample;
  std::string source;
};
Result<Best> PullBest(const Context& ctx, const Deps& d, const std::vector<std::string>& sources, const Uuid& tenant,
                      const Uuid& actor, const Uuid& node);

struct Fetched {
  std::string bytes;
  std::string filename;
};
// The first entry of a password archive (AES or traditional encryption),
// read through the sample cap; its name as stored.
Result<Fetched> ExtractPasswordZip(std::string_view archive);

}  // namespace nq::samplepull
