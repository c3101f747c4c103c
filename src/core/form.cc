/*
 * Escapes text byte by byte in one shared loop. The two public escapers differ only in how they
 * write a space, and the form encoders join escaped pairs.
 */
#include "core/form.h"

#include <algorithm>

namespace nq::url {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so a byte above 0x7F indexes the hex table with 8 to 15 and not with a negative
    // number: 0xC3 gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string EncodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // The output is empty only before the first field, since every field adds at least its "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string EncodeFormSorted(FormFields fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return EncodeForm(fields);
}

}  // namespace nq::url
