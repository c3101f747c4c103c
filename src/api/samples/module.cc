// Malware samples: the blob store and the sample store with its pulls. The
// store is opened by the start-up (Services::blobs); the sample routes are the
// graph's (api/graph/samples.cc).
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

Module Samples() {
  return {
      .name = "samples",
      .folders = {"blobstore", "samples"},
      .depends = {"graph", "feeds", "enrichment"},
      .flags = {"blob-dir", "blob-minio-endpoint", "blob-minio-access-key", "blob-minio-secret-key",
                "blob-minio-bucket", "blob-minio-ssl", "triage-url"},
  };
}

}  // namespace nq::modules
