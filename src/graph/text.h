// Message helpers of the graph package.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// A list as messages print it: elements separated by single blanks inside
// square brackets, as in "[md5 sha1 sha256 sha512]".
template <class S>
std::string ListText(const std::vector<S>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += std::string_view(items[i]);
  }
  out += ']';
  return out;
}

// Wraps `cause` with its own text first: "<cause>: <detail>".
inline Error WrapLead(const Error& cause, std::string_view detail) {
  std::string text = cause.Message();
  text += ": ";
  text += detail;
  return WrapWithText(cause, std::move(text));
}

}  // namespace nq::graph
