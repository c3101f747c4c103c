// What the two first-party proxies decide without a request: which answer
// headers they relay, which central marketplace address may receive a
// caller's credentials, how a forwarded URL is joined, and which analytics
// script paths and redirects they follow.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace nq::proxy {

inline constexpr std::chrono::seconds kAnalyticsTimeout{10};
inline constexpr std::chrono::seconds kMarketplaceTimeout{30};
inline constexpr std::size_t kAnalyticsAnswerCap = std::size_t{4} << 20;
inline constexpr std::size_t kMarketplaceAnswerCap = std::size_t{16} << 20;
// A bounty's artifact (up to 512 MiB as uploaded) comes back as a zip, which
// may be a little larger than what it holds.
inline constexpr std::size_t kArtifactAnswerCap = std::size_t{513} << 20;
inline constexpr std::size_t kEventBodyLimit = std::size_t{64} << 10;
inline constexpr int kMaxRedirects = 10;

// The base address with every trailing "/" removed.
std::string TrimTrailingSlashes(std::string_view url);

// Whether an upstream answer's header is relayed: not one of the hop-by-hop
// headers ("te", "trailer", "upgrade", "connection", "keep-alive",
// "transfer-encoding", "proxy-authenticate", "proxy-authorization") nor the
// framing our server writes itself ("content-length"); any letter case.
bool RelayedHeader(std::string_view name);

// The central marketplace may receive the caller's session and Authorization
// only over https://; a loopback http:// address is admitted under --test.
// The error says why the address is refused.
Error CheckMarketplaceURL(std::string_view url, bool test_mode);

// The forwarded URL: the base address (no trailing "/") and the request
// target; when the base already ends in "/api/v1", the target's own "/api/v1"
// is not repeated.
std::string MarketplaceTarget(std::string_view base, std::string_view target);

// The path of a marketplace call as the central server would resolve it:
// encoded dots, slashes and backslashes ("%2e", "%2f", "%5c", any case)
// decoded, backslashes read as slashes, empty segments dropped and "." and
// ".." segments resolved, a trailing "/" kept. Empty when the result is not
// /api/v1/bounty, /api/v1/submission or /api/v1/billing or below one of them.
std::string MarketplacePath(std::string_view path);

// Whether a marketplace path (as MarketplacePath gives it) is the download
// of a bounty's artifact, whose answer may be as large as the artifact.
bool ArtifactDownloadPath(std::string_view path);

// Whether a path below /js/ may be forwarded: no "." or ".." segment and no
// encoded slash, backslash or dot.
bool SafeScriptPath(std::string_view path);

// The scheme, host and port of an absolute http(s) URL ("https://a.example:8443"),
// empty when it is none.
std::string OriginOf(std::string_view url);

// The absolute URL a redirect's Location names, from the URL that was asked.
std::string ResolveLocation(std::string_view asked, std::string_view location);

}  // namespace nq::proxy
