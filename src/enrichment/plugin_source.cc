/*
 * Builds the fetcher a plug-in reaches out with and converts the plug-in's answer into a source
 * result. The caller passes the same fetcher back with the answer, since it is what masks the
 * secret in an error text.
 */
#include "enrichment/plugin_source.h"

#include <string_view>

namespace nq::enrichment {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

nq::Result<SourceResult> ReadPluginAnswer(const std::string& name, const std::string& endpoint,
                                          plugin::EnrichOutput out, const plugin::GuardedFetcher& fetcher) {
  if (!out.error.empty()) return NewError(ErrorKind::kUnavailable, fetcher.Mask(out.error));
  std::string e = endpoint;
  while (!e.empty() && e.back() == '/') e.pop_back();
  if (!e.empty()) {
    ReplaceAll(out.summary, "$ENDPOINT", e);
    SubstEndpoint(out.data, e);
  }
  SourceResult r;
  r.source = name;
  r.summary = std::move(out.summary);
  r.malicious = out.malicious;
  r.suspicious = out.suspicious && !out.malicious;
  r.data = std::move(out.data);
  for (auto& n : out.network_indicators) r.network_indicators.push_back({std::move(n.value), std::move(n.kind)});
  return r;
}

plugin::GuardedFetcher PluginFetcher(const std::string& secret, const std::string& endpoint,
                                     const SourceSettings& settings, Lan lan) {
  plugin::FetcherOptions fo;
  fo.secret = secret;
  fo.endpoint = endpoint;
  if (settings.stop) fo.stop = settings.stop->context();
  net::AddressPolicy policy = settings.policy;
  // Clears only the general admission of private ranges; the rest of the policy still applies.
  if (lan == Lan::kNever) policy.allow_private = false;
  fo.address_guard = net::MakeAddressGuard(policy);
  fo.extra_ca_file = settings.extra_ca_file;
  return plugin::GuardedFetcher(fo);
}

void SubstEndpoint(nlohmann::json& v, const std::string& endpoint) {
  if (v.is_string()) {
    ReplaceAll(v.get_ref<std::string&>(), "$ENDPOINT", endpoint);
  } else if (v.is_structured()) {
    // Iterating an object visits its values, so keys keep their text.
    for (auto& e : v) SubstEndpoint(e, endpoint);
  }
}

}  // namespace nq::enrichment
