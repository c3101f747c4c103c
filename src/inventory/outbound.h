// What the inventory and vulnerability clients share about their requests:
// the status line of an answer ("404 Not Found"), answers read through a cap
// (into memory or a spool), and JSON read through the depth limit.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/spool.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace nq::inventory {

// "<code> <reason>" as HTTP writes it; the code alone for one without a reason.
std::string StatusLine(int status);

struct Answer {
  int status = 0;
  net::HeaderList headers;
  std::string body;
  bool cut = false;  // the body went past the cap and was cut there
};
// Sends `r` and keeps at most `cap` bytes of the body.
Result<Answer> Fetch(const Context& ctx, const net::HttpClient& http, net::Request r, size_t cap);
struct Streamed {
  int status = 0;
  net::HeaderList headers;  // empty when the transfer was ended early
  bool cut = false;         // the body went past the cap; `write` saw the first cap bytes
};
// Sends `r` and hands the body of a 200 answer to `write` piece by piece as
// it arrives, at most `cap` bytes of it; nothing of it is kept. False from
// `write` ends the transfer early, which is no error.
Result<Streamed> FetchStreamed(const Context& ctx, const net::HttpClient& http, net::Request r, size_t cap,
                               const std::function<bool(std::string_view)>& write);

// The first value of a header, by name in any case.
std::string HeaderOf(const net::HeaderList& h, std::string_view name);

// The body as JSON (depth-limited); the error names where it failed.
Result<nlohmann::json> DecodeJson(std::string_view body);

// The text under `key` of a JSON object; empty when it is missing, not a
// text, or `o` is no object (the tolerant reading of the outside documents).
std::string TextOf(const nlohmann::json& o, const char* key);

}  // namespace nq::inventory
