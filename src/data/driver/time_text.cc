#include "data/driver/time_text.h"

#include <cstring>

namespace nq::data::driver {

namespace {

// Writes `v` as `width` decimal digits, left-padded with zeros.
char* Digits(char* p, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// "YYYY-MM-DDTHH:MM:SS" of the UTC civil time; false for a year that does
// not take four digits, which the caller leaves to the general formatter.
bool DateTime(const Time& t, char*& p) {
  Time::Civil c = t.UTC().ToCivil();
  if (c.year < 0 || c.year > 9999) return false;
  p = Digits(p, static_cast<uint32_t>(c.year), 4);
  *p++ = '-';
  p = Digits(p, static_cast<uint32_t>(c.month), 2);
  *p++ = '-';
  p = Digits(p, static_cast<uint32_t>(c.day), 2);
  *p++ = 'T';
  p = Digits(p, static_cast<uint32_t>(c.hour), 2);
  *p++ = ':';
  p = Digits(p, static_cast<uint32_t>(c.minute), 2);
  *p++ = ':';
  p = Digits(p, static_cast<uint32_t>(c.second), 2);
  return true;
}

size_t Copied(const std::string& s, char* out) {
  size_t n = std::min(s.size(), kTimeTextSize);
  std::memcpy(out, s.data(), n);
  return n;
}

}  // namespace

size_t SortableText(const Time& t, char* out) {
  char* p = out;
  if (!DateTime(t, p)) return Copied(t.SortableUTC(), out);
  *p++ = '.';
  p = Digits(p, static_cast<uint32_t>(t.Nanosecond()), 9);
  *p++ = 'Z';
  return static_cast<size_t>(p - out);
}

size_t Rfc3339UtcText(const Time& t, char* out) {
  char* p = out;
  if (!DateTime(t, p)) return Copied(t.UTC().RFC3339(), out);
  if (uint32_t ns = static_cast<uint32_t>(t.Nanosecond()); ns != 0) {
    // As few fraction digits as the value needs.
    int width = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    *p++ = '.';
    p = Digits(p, ns, width);
  }
  *p++ = 'Z';
  return static_cast<size_t>(p - out);
}

}  // namespace nq::data::driver
