// Opaque byte objects under text keys, written and read whole. Three back ends
// share the one interface: memory (non-durable), a local directory (sharded,
// each object written to a temporary file, synced and renamed into place) and
// an S3-compatible object store. The store never sees plaintext samples:
// callers seal what they put (seal.h).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nq::net {
class HttpClient;
}

namespace nq::blobstore {

// "blobstore: object not found" (kind not found); Get answers it wrapped as
// "blobstore: object not found: \"<key>\"". Test with IsNotFound.
const Error& ErrNotFound();
bool IsNotFound(const Error& e);
Error NotFoundFor(std::string_view key);

class Store {
 public:
  virtual ~Store() = default;
  // A key without an object is no error.
  virtual Error Delete(const Context& ctx, const std::string& key) const = 0;
  // One line for the platform administrator.
  virtual std::string Describe() const = 0;
  // A missing object is false, not an error.
  virtual Result<bool> Exists(const Context& ctx, const std::string& key) const = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) const = 0;
  // Creates or replaces the whole object; the bytes are handed over, not copied.
  virtual Error Put(const Context& ctx, const std::string& key, std::string bytes) const = 0;
};

class MemoryStore : public Store {
 public:
  Error Delete(const Context& ctx, const std::string& key) const override;
  std::string Describe() const override;
  Result<bool> Exists(const Context& ctx, const std::string& key) const override;
  Result<std::string> Get(const Context& ctx, const std::string& key) const override;
  Error Put(const Context& ctx, const std::string& key, std::string bytes) const override;
  bool Has(const std::string& key) const;

 private:
  mutable Mutex mu_;
  mutable std::map<std::string, std::string> objects_ GUARDED_BY(mu_);
};

class FSStore : public Store {
 public:
  Error Delete(const Context& ctx, const std::string& key) const override;
  std::string Describe() const override;
  Result<bool> Exists(const Context& ctx, const std::string& key) const override;
  Result<std::string> Get(const Context& ctx, const std::string& key) const override;
  Error Put(const Context& ctx, const std::string& key, std::string bytes) const override;

  const std::string& root() const { return root_; }
  // root/<first shard>/<second shard>/<sanitised key>.enc
  std::string PathOf(const std::string& key) const;

 private:
  friend Result<std::unique_ptr<FSStore>> NewFSStore(const std::string& root);
  explicit FSStore(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Only ASCII letters, digits, "-" and "_" of the key, in order; "_" when none.
std::string SanitiseKey(std::string_view key);

// Creates the root (and missing parents) with mode 0700.
Result<std::unique_ptr<FSStore>> NewFSStore(const std::string& root);

class MinIOStore : public Store {
 public:
  Error Delete(const Context& ctx, const std::string& key) const override;
  std::string Describe() const override;
  Result<bool> Exists(const Context& ctx, const std::string& key) const override;
  Result<std::string> Get(const Context& ctx, const std::string& key) const override;
  Error Put(const Context& ctx, const std::string& key, std::string bytes) const override;

  struct Config {
    std::string endpoint;  // host:port
    std::string access_key;
    std::string secret_key;
    std::string bucket;
    bool tls = true;
    std::string region = "us-east-1";
  };

 private:
  friend Result<std::unique_ptr<MinIOStore>> NewMinIOStore(const Context& ctx, const net::HttpClient& http,
                                                           MinIOStore::Config c);
  MinIOStore(const net::HttpClient& http, Config c);
  std::string ObjectURL(const std::string& key) const;
  const net::HttpClient& http_;
  Config c_;
  std::string base_;  // scheme://endpoint/bucket
};

// Path-style requests signed with SigV4 through the shared client; makes the
// bucket when it does not exist.
Result<std::unique_ptr<MinIOStore>> NewMinIOStore(const Context& ctx, const net::HttpClient& http,
                                                  MinIOStore::Config c);

}  // namespace nq::blobstore
