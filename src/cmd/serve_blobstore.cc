// Start-up step: the process-wide blob store.
#include "blobstore/open.h"
#include "cmd/serve_steps.h"
#include "core/http_client.h"

namespace nq::cmd {

std::unique_ptr<blobstore::Store> OpenBlobStore(const ServeOptions& o, const std::string& deployment,
                                                const net::HttpClient& http) {
  blobstore::Choice c;
  c.deployment = deployment;
  c.dir = o.blob_dir;
  // --blob-dir has the default ./blobs, so the value alone cannot show whether the operator asked
  // for a directory. The mark does, which matters in hosted mode, where the directory is unused
  // unless set.
  c.dir_given = o.Given(&ServeOptions::blob_dir);
  c.minio.endpoint = o.blob_minio_endpoint;
  c.minio.access_key = o.blob_minio_access_key;
  c.minio.secret_key = o.blob_minio_secret_key;
  c.minio.bucket = o.blob_minio_bucket;
  c.minio.tls = o.blob_minio_ssl;
  return blobstore::Open(c, http);
}

}  // namespace nq::cmd
