// The on-disk cache of the ACME account key and of each host's certificate:
// "account.key", "<host>.key" (both mode 0600) and "<host>.crt" (the PEM chain)
// in one directory of mode 0700. Files are replaced atomically.
#pragma once

#include "acme/certified_key.h"
#include "acme/ec_key.h"
#include "core/error.h"

#include <optional>
#include <string>

namespace nq::acme {

// A DNS name fit for an ACME order and a cache file name: labels of letters,
// digits and hyphens joined by single dots, 253 characters at most.
bool IsValidHostName(const std::string& host);

class CertCache {
 public:
  explicit CertCache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // The cached account key, or a new one written to the cache.
  Result<EcKey> AccountKey() const;
  // The cached certificate of `host`, nullopt when there is none. A damaged or
  // mismatched pair is an error.
  Result<std::optional<CertifiedKey>> Load(const std::string& host) const;
  Error Store(const std::string& host, const std::string& chain_pem, const std::string& key_pem) const;

 private:
  Error EnsureDir() const;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  Error WriteFile(const std::string& name, const std::string& data, unsigned mode) const;
  // nullopt when the file does not exist.
  Result<std::optional<std::string>> ReadFile(const std::string& name) const;

  std::string dir_;
};

}  // namespace nq::acme
