// The error-report webhook's pure part: the signature check over the raw body
// and the translation of issue, event-alert and metric-alert payloads into the
// fields of a feedback row.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::sentryhook {

struct Translation {
  std::string FeedbackType;
  std::string Message;
  std::string ConsoleLogs;
  std::string ErrorLog;
  std::string UserAgent;
  std::string ExternalSource;  // always "sentry"
  std::string ExternalID;
  std::string ExternalURL;
};

// "sentryhook: invalid signature"
const Error& ErrInvalidSignature();
// "sentryhook: unsupported resource"; Translate wraps it with the resource name.
const Error& ErrUnsupportedResource();

// Checks `header` (hex HMAC-SHA256 of `body` keyed with `secret`, white space
// around it ignored, either letter case) in constant time.
Error VerifySignature(std::string_view secret, std::string_view header, std::string_view body);

// Translates a payload by its resource name: "issue", "event_alert" or
// "event", "metric_alert".
Result<Translation> Translate(std::string_view resource, std::string_view body);

}  // namespace nq::sentryhook
