// JSON text as the system writes it everywhere: compact, and an integral
// floating-point number written as an integer (15, not 15.0).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nq {

std::string DumpJson(const nlohmann::json& j);
std::string DumpJson(const nlohmann::ordered_json& j);

// What j.dump(-1, ' ', false, replace) writes (floats as the library writes
// them), without its per-character output.
std::string DumpJsonAsIs(const nlohmann::json& j);
std::string DumpJsonAsIs(const nlohmann::ordered_json& j);
// The same text appended to `out`, for answers written piece by piece.
void AppendJsonAsIs(std::string& out, const nlohmann::json& j);
void AppendJsonAsIs(std::string& out, const nlohmann::ordered_json& j);
// One string as DumpJsonAsIs writes it, quotes included.
void AppendJsonStringAsIs(std::string& out, std::string_view s);
// The same without the quotes, for a writer that puts them around it itself.
void AppendJsonStringTextAsIs(std::string& out, std::string_view s);

// The flat object that nlohmann::json::parse(text) gives, read faster, when
// `text` is the compact form of one whose keys and string values are plain
// ASCII (no escapes) and whose other values are true, false, null or
// integers of up to 18 digits; nothing for any other text (the caller parses
// it in full). The form the system stores its own objects in.
std::optional<nlohmann::json> ParsePlainObject(std::string_view text);

// Arrays and objects nested deeper than this in text from outside (request
// bodies, uploaded files, answers of other services) are refused: copying,
// writing and freeing a parsed value recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The offset of the bracket that opens level max_depth + 1 of `text`, or npos
// when no array or object is nested that deep (strings are skipped; the text
// need not be valid JSON).
std::size_t JsonDepthExceededAt(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
// The same, telling `read_upto` every `step` bytes how far the scan has got.
std::size_t JsonDepthExceededAt(std::string_view text, std::size_t max_depth, std::size_t step,
                                const std::function<void(std::size_t)>& read_upto);

// J::parse(text) for text from outside: nesting deeper than max_depth is a
// parse error like any other (thrown as J::parse_error, or a discarded value
// when allow_exceptions is false).
template <class J = nlohmann::json>
J ParseJsonLimited(std::string_view text, bool allow_exceptions = true, std::size_t max_depth = kMaxJsonDepth) {
  if (std::size_t at = JsonDepthExceededAt(text, max_depth); at != std::string_view::npos) {
    if (!allow_exceptions) return J(J::value_t::discarded);
    throw J::parse_error::create(101, at + 1,
                                 "syntax error while parsing value - nesting deeper than " +
                                     std::to_string(max_depth) + " levels",
                                 nullptr);
  }
  return J::parse(text, nullptr, allow_exceptions);
}

}  // namespace nq
