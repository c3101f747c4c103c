/*
 * Joins key and value pairs into a libpq connection string, leaving out empty values.
 */
#include "data/driver/driver.h"

namespace nq::data::driver {

std::string PostgresConnInfo(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (value.empty()) continue;
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
      // The value a'b is written as 'a\'b'; unescaped, its quote would end the value early.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace nq::data::driver
