/*
 * Tries a single backend at start-up and falls back to memory when that backend does not open; the
 * other one is not tried in its place. The caller gets a store either way and no error, so the log
 * line is the only sign of a fallback.
 */
#include "blobstore/open.h"

#include "core/kvlog.h"

namespace nq::blobstore {

std::unique_ptr<Store> Open(const Choice& c, const net::HttpClient& http) {
  // A local deployment takes the directory even with an endpoint set, while a hosted one given
  // both settings goes on to MinIO.
  if (c.deployment == "local" || (c.dir_given && c.minio.endpoint.empty())) {
    const std::string dir = c.dir.empty() ? "./blobs" : c.dir;
    auto fs = NewFSStore(dir);
    if (fs.ok()) {
      kvlog::Info("blob store: filesystem backend", {{"dir", dir}});
      return std::move(*fs);
    }
    kvlog::Warn("blob store: filesystem init failed; sample storage will error if enabled",
                {{"dir", dir}, {"err", fs.error().Message()}});
    return std::make_unique<MemoryStore>();
  }
  if (!c.minio.endpoint.empty()) {
    auto s3 = NewMinIOStore(Context::Background(), http, c.minio);
    if (s3.ok()) {
      kvlog::Info("blob store: MinIO backend", {{"endpoint", c.minio.endpoint}, {"bucket", c.minio.bucket}});
      return std::move(*s3);
    }
    kvlog::Warn("blob store: MinIO init failed; sample storage will error if enabled",
                {{"endpoint", c.minio.endpoint}, {"err", s3.error().Message()}});
    return std::make_unique<MemoryStore>();
  }
  kvlog::Warn(
      "blob store: hosted deployment without --blob-minio-endpoint or --blob-dir \u2014 sample storage stays "
      "in-memory (non-durable). Set --blob-dir (e.g. a mounted PVC) or configure MinIO to persist samples (#681)");
  return std::make_unique<MemoryStore>();
}

}  // namespace nq::blobstore
