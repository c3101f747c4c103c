// Host settings: the server's public base URL, the front-end base URL and the
// cookie domain. `serve` loads them once at start-up; handlers that build links
// for users read them afterwards.
#pragma once

#include "core/error.h"
#include "core/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace nq::hostconfig {

class Config {
 public:
  Config() = default;

  // The public URL without trailing "/"; empty when none is set.
  std::string PublicURL() const;
  // The front-end URL without trailing "/"; empty when none is set.
  std::string FrontendURL() const;
  const std::string& CookieDomain() const { return cookie_domain_; }

  const std::optional<url::Url>& public_url() const { return public_url_; }
  const std::optional<url::Url>& frontend_url() const { return frontend_url_; }

 private:
  friend Result<Config> Load(std::string_view, std::string_view, std::string_view);
  std::optional<url::Url> public_url_;
  std::optional<url::Url> frontend_url_;
  std::string cookie_domain_;
};

// Parses the two URLs. A URL must carry scheme and host; an empty public URL
// yields a Config without URLs (the front-end text is then not looked at).
Result<Config> Load(std::string_view public_url, std::string_view frontend_url,
                    std::string_view cookie_domain);

}  // namespace nq::hostconfig
