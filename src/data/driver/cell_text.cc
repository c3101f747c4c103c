#include "data/driver/driver.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nq::data::driver {

namespace {

// A float as Go's %v prints it: the shortest digits that read back the same
// value, in exponent form when the exponent is below -4 or at least 6 (1e+06).
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-1.2345e+06"
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string out(sci.substr(0, e));
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  auto f = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, f.ptr);
}

std::string TimeText(const Time& t) {
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string s = t.RFC3339();
  size_t zone = s.find_first_of("Z+-", 19);
  std::string out = s.substr(0, zone);
  out[10] = ' ';
  int off = t.Offset();
  char z[16];
  std::snprintf(z, sizeof z, "%c%02d%02d", off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) % 3600 / 60);
  out += ' ';
  out += z;
  out += ' ';
  out += off == 0 ? "UTC" : z;
  return out;
}

}  // namespace

const char* DialectName(Dialect d) { return d == Dialect::SQLite ? "sqlite3" : "postgres"; }

std::string CellText(const Cell& c) {
  struct Text {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FloatText(v); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
    std::string operator()(const Time& t) const { return TimeText(t); }
  };
  return std::visit(Text{}, c);
}

std::string ArgsText(const Args& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out += ' ';
    out += CellText(a[i]);
  }
  return out + "]";
}

}  // namespace nq::data::driver
