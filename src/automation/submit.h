// Sample submission to sandboxes through the built-in plug-ins that define
// `submit`: the script describes one multipart request, this packs the
// sample, fills the request in and sends it through the guarded fetcher.
// Nothing is stored; the sandbox's verdict reaches the graph when the node is
// enriched again.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "enrichment/sources.h"
#include "plugin/plugin.h"

#include <string>
#include <string_view>
#include <vector>

namespace nq::automation {

struct ResolvedSubmitter {
  std::string name;
  std::string source;  // the script
  std::string secret;
  std::string endpoint;
};

// The built-in submitters the tenant has turned on with what they need, sorted.
std::vector<std::string> AvailableSubmitters(const Context& ctx, const data::Client& db, const Uuid& tenant);

// The built-in plug-in `name` (exact case) with the tenant's secret and
// service URL, or the reason it cannot submit for the tenant.
nq::Result<ResolvedSubmitter> ResolveSubmitter(const Context& ctx, const data::Client& db, const std::string& name,
                                               const Uuid& tenant, const enrichment::SourceSettings& settings);

struct SubmitAnswer {
  int status = 0;
  std::string body;
};

// One submission of a sample; every HTTP status is an answer (the caller
// decides what it means). The bytes never reach a log or an error text.
nq::Result<SubmitAnswer> SubmitViaPlugin(const Context& ctx, const ResolvedSubmitter& s, const std::string& filename,
                                         const std::string& sha256, std::string_view bytes,
                                         const plugin::SubmitInput& in, const enrichment::SourceSettings& settings);

// The name of the sample inside the upload: "<sha256>.exe" for bytes that
// begin with "MZ", else the file name, else "<sha256>.bin".
std::string SandboxFilename(const std::string& filename, const std::string& sha256, std::string_view bytes);

struct PackedSample {
  std::string bytes;
  std::string upload_name;
};
// "raw": the bytes under their inner name; anything else: a one-entry
// password zip named "<sha256>.zip".
nq::Result<PackedSample> PackageSample(const std::string& wrap, const std::string& filename, const std::string& sha256,
                                       std::string_view bytes);

}  // namespace nq::automation
