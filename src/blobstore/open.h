// The start-up's choice of the process-wide blob store, with its log lines.
#pragma once

#include "blobstore/store.h"

#include <memory>
#include <string>

namespace nq::net {
class HttpClient;
}

namespace nq::blobstore {

struct Choice {
  std::string deployment;
  std::string dir;       // --blob-dir
  bool dir_given = false;  // on the command line or through its environment variable
  MinIOStore::Config minio;  // endpoint empty: none
};

// The directory store in the local deployment or when a directory was given
// without an object-store endpoint; else the object store when an endpoint is
// given; else memory. A store that fails to open is logged and memory is kept.
std::unique_ptr<Store> Open(const Choice& c, const net::HttpClient& http);

}  // namespace nq::blobstore
