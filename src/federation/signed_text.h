// The one writer of the byte strings this installation signs or that a peer
// verifies: compact JSON objects of text members in the order given (the
// registration and relay bodies, key-rotation statements), the broker
// request text, and the times inside them. Strings are written in the one
// form of signed bytes (jsonwrite::AppendSignedString), as consortium events
// write theirs.
#pragma once

#include "core/time.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::signedtext {

void AppendString(std::string& out, std::string_view s);

// {"k1":"v1","k2":"v2"} with no whitespace, members in the order given.
std::string Object(const std::vector<std::pair<std::string_view, std::string_view>>& members);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
// (none on a whole second), and "Z".
std::string Timestamp(const Time& t);

// The broker request text: method, decoded path, body hash, timestamp and
// nonce joined by line feeds, no line feed at the end.
std::string RequestText(std::string_view method, std::string_view path, std::string_view body_hash,
                        std::string_view timestamp, std::string_view nonce);

}  // namespace nq::signedtext
