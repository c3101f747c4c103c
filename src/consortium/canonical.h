// The canonical JSON of consortium events and reshare requests: the exact
// bytes that are signed, which every installation must produce alike.
//
// - No white space between tokens; record keys in declaration order (the
//   writers build them so); keys of maps sorted by their UTF-8 bytes.
// - Strings in the one form of signed bytes (jsonwrite::AppendSignedString):
//   \" and \\; \b \t \n \f \r; other controls as \u00XX; <, >, & as \u003c,
//   \u003e, \u0026; U+2028 and U+2029 escaped; other characters as their
//   UTF-8 bytes, and each byte that starts no valid UTF-8 sequence as \ufffd.
// - Numbers of maps as ECMAScript writes a double, negative zero as -0.
// - A payload travels as raw JSON text, copied with white space removed and
//   the same five characters escaped inside its strings, so keys a reader does
//   not know survive.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::consortium::canonical {

// A JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

// A finite double as ECMAScript's Number-to-String writes it ("1e+21",
// "1e-7", "0.1"), negative zero as "-0".
void AppendNumber(std::string& out, double v);

// Any JSON value, objects with their keys sorted by bytes, every number as a
// double; an error for a number that is not finite.
Error AppendValue(std::string& out, const nlohmann::json& v);
Error AppendValue(std::string& out, const nlohmann::ordered_json& v);

// Raw JSON text compacted as a payload is copied; an error for text that is
// not one JSON value or nests deeper than the server accepts.
Result<std::string> CompactRaw(std::string_view raw);

// The members of the JSON object `text` in their order, each value as its raw
// text (unchecked: the caller reads or checks each); an error when `text` is
// not one object.
struct Member {
  std::string key;
  std::string_view value;
};
Result<std::vector<Member>> ObjectMembers(std::string_view text);

// Writes one record object key by key, in the order called.
class ObjectWriter {
 public:
  ObjectWriter& Str(std::string_view key, std::string_view v);
  // Left out when empty.
  ObjectWriter& StrOmitEmpty(std::string_view key, std::string_view v);
  ObjectWriter& Int(std::string_view key, int64_t v);
  // Already canonical JSON text.
  ObjectWriter& Raw(std::string_view key, std::string_view json);
  std::string Done();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace nq::consortium::canonical
