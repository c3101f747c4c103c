/*
 * Converts instants to calendar fields and text, and back. Parsing goes through ParseCore, which
 * checks the text, has FromCivil count the seconds and then takes off the zone offset. Formatting
 * runs the other way: ToCivil adds the offset, splits off whole days and has CivilFromDays work
 * out the date. The seconds kept are UTC; the offset only changes how an instant is shown.
 * FloorDiv does the splitting, so that dates before 1970 still get a time of day counted forward
 * from midnight.
 */
#include "core/time.h"

#include <chrono>
#include <cstdio>

namespace nq {

namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and moves January and February into
  // the year before. For 2024-03-01: era 5, yoe 24, doy 0, doe 8766, and 5 * 146097 + 8766 -
  // 719468 = 19783.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. 19783 shifts to 739251, giving era 5, doe 8766, yoe 24, doy 0 and
// mp 0: 1 March 2024. January and February come out as mp 10 and 11, hence the year added at the
// end.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Plain division rounds towards zero; this rounds down, so FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Takes exactly n decimal digits, with no sign or blank. On failure `out` keeps its old value.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string ZoneText(int32_t off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
  return buf;
}

// Appends ".fffffffff" without trailing zeros; nothing for a whole second.
void AppendFraction(std::string& out, int32_t nsec) {
  if (nsec <= 0 || nsec >= 1000000000) {
    if (nsec == 0) return;
    char f[16];
    std::snprintf(f, sizeof f, "%09d", nsec);
    std::string frac(f);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
    return;
  }
  // Filled from the right, then stripped of trailing zeros: 500000000 gives ".5", 1000 gives
  // ".000001". nsec is at least 1 here, so the stripping stops at a non-zero digit before len
  // reaches 0.
  char f[9];
  for (int i = 8; i >= 0; --i) {
    f[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int len = 9;
  while (f[len - 1] == '0') --len;
  out += '.';
  out.append(f, static_cast<size_t>(len));
}

// Parses "YYYY-MM-DD", then sep, "HH:MM:SS", optional fraction, optional zone.
// zone_required: fail without a zone. Returns false on any mismatch.
bool ParseCore(std::string_view s, char sep_allowed1, char sep_allowed2, bool zone_required,
               bool zone_allowed, bool time_required, Time& out) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The order matters: the first Digits call proves only four bytes, so the size test has to come
  // before s[4] and s[7] are read.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so that day needs the leap test as well: 2000-02-29
  // passes, 1900-02-29 fails.
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  size_t p = 10;
  int32_t ns = 0;
  int32_t off = 0;
  if (p == s.size()) {
    if (time_required) return false;
    out = Time::FromCivil(y, mo, d);
    return true;
  }
  if (!time_required) return false;
  if (s[p] != sep_allowed1 && s[p] != sep_allowed2) return false;
  ++p;
  if (!Digits(s, p, 2, h) || p + 8 > s.size() || s[p + 2] != ':' || !Digits(s, p + 3, 2, mi) ||
      s[p + 5] != ':' || !Digits(s, p + 6, 2, se))
    return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  p += 8;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t start = p;
    int64_t frac = 0;
    int nd = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are read but dropped: the fraction is cut, not rounded, and frac
      // cannot overflow.
      if (nd < 9) {
        frac = frac * 10 + (s[p] - '0');
        ++nd;
      }
      ++p;
    }
    if (p == start) return false;
    // Scales a short fraction to nanoseconds: ".5" arrives as 5 with nd 1 and leaves as 500000000.
    while (nd < 9) {
      frac *= 10;
      ++nd;
    }
    ns = static_cast<int32_t>(frac);
  }
  bool has_zone = false;
  if (p < s.size()) {
    if (!zone_allowed) return false;
    if (s[p] == 'Z' || s[p] == 'z') {
      has_zone = true;
      ++p;
    } else if (s[p] == '+' || s[p] == '-') {
      int oh, om;
      int sign = s[p] == '-' ? -1 : 1;
      if (!Digits(s, p + 1, 2, oh) || p + 6 > s.size() || s[p + 3] != ':' ||
          !Digits(s, p + 4, 2, om))
        return false;
      if (oh > 23 || om > 59) return false;
      off = sign * (oh * 3600 + om * 60);
      has_zone = true;
      p += 6;
    } else {
      return false;
    }
  }
  if (p != s.size()) return false;
  if (zone_required && !has_zone) return false;
  // The fields are first read as if in UTC, then the offset is taken off: 10:00:00+02:00 becomes
  // the instant 08:00:00Z, with 7200 kept as its offset.
  Time t = Time::FromCivil(y, mo, d, h, mi, se, ns, 0);
  out = Time::FromUnix(t.Unix() - off, ns, off);
  return true;
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnixNano(ns);
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  // sec must take the carry before nsec is overwritten. FromUnix(10, -1) gives second 9 and
  // nanosecond 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  return Time(sec, nsec, offset_sec);
}

Time Time::FromUnixNano(int64_t ns) {
  int64_t s = FloorDiv(ns, 1000000000);
  return Time(s, static_cast<int32_t>(ns - s * 1000000000), 0);
}

Time Time::FromCivil(int year, int month, int day, int hour, int min, int sec, int32_t nsec,
                     int32_t offset_sec) {
  // Nothing is range-checked here and nsec is stored as passed; ParseCore checks its fields before
  // calling. A non-zero offset_sec means the fields are local to that zone.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t s = days * 86400 + hour * 3600 + min * 60 + sec - offset_sec;
  return Time(s, nsec, offset_sec);
}

Time Time::Add(int64_t ns) const {
  // Seconds and nanoseconds are added apart because a year 1 instant does not fit in int64
  // nanoseconds. The sum n fits in int32, and FromUnix carries or borrows the second.
  int64_t n = static_cast<int64_t>(nsec_) + ns % 1000000000;  // within (-1e9, 2e9)
  return FromUnix(sec_ + ns / 1000000000, static_cast<int32_t>(n), off_);
}

int64_t Time::Sub(const Time& o) const {
  return (sec_ - o.sec_) * 1000000000LL + (nsec_ - o.nsec_);
}

Time Time::Truncate(int64_t unit_ns) const {
  if (unit_ns <= 0) return *this;
  if (unit_ns % 1000000000 == 0) {
    int64_t us = unit_ns / 1000000000;
    // Counted from the zero time, not from 1970, so a seven-day unit lands on Mondays, 0001-01-01
    // having been one. The offset plays no part: a day is cut at midnight UTC.
    int64_t rel = sec_ - kZeroSec;
    return Time(kZeroSec + rel - rel % us, 0, off_);
  }
  // Below a second only nsec_ changes: a unit of 1000 turns 123456789 into 123456000.
  int64_t rem = nsec_ % unit_ns;
  return Time(sec_, static_cast<int32_t>(nsec_ - rem), off_);
}

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ + off_;
  // Rounding down keeps secs within 0 to 86399: local -1 gives day -1 and secs 86399, which is
  // 1969-12-31 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

std::string Time::RFC3339() const {
  std::string out;
  AppendRFC3339(out);
  return out;
}

void Time::AppendRFC3339(std::string& out) const {
  Civil c = ToCivil();
  // The writer below has room for exactly four year digits, so other years go through snprintf.
  if (c.year < 0 || c.year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    out += buf;
    AppendFraction(out, nsec_);
    out += ZoneText(off_);
    return;
  }
  // Written by hand: this runs for every timestamp of every JSON answer.
  char buf[40];
  auto two = [&buf](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, c.year / 100);
  two(2, c.year % 100);
  buf[4] = '-';
  two(5, c.month);
  buf[7] = '-';
  two(8, c.day);
  buf[10] = 'T';
  two(11, c.hour);
  buf[13] = ':';
  two(14, c.minute);
  buf[16] = ':';
  two(17, c.second);
  // buf has no terminating zero, so the length is given: 19 bytes up to the seconds.
  out.append(buf, 19);
  AppendFraction(out, nsec_);
  if (off_ == 0) {
    out += 'Z';
  } else {
    out += ZoneText(off_);
  }
}

std::string Time::SortableUTC() const {
  // Moving to UTC and padding each field to a fixed width is what makes text order match time
  // order for four-digit years.
  Civil c = UTC().ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, nsec_);
  return buf;
}

std::string Time::Asctime() const {
  static const char* wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* mn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", wd[c.weekday], mn[c.month - 1],
                c.day, c.hour, c.minute, c.second, c.year);
  return buf;
}

std::string Time::DateKey() const {
  // The date depends on the offset: 2024-03-01T23:30:00Z held at +02:00 gives "2024-03-02".
  Civil c = ToCivil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  Time t;
  if (ParseCore(s, 'T', 't', true, true, true, t)) return t;
  return Errorf("parsing time {}: not RFC 3339", Quote(s));
}

Result<Time> Time::ParseFlexible(std::string_view s) {
  Time t;
  if (ParseCore(s, 'T', ' ', false, true, true, t)) return t;
  // Second try, for a bare date: with time_required false, ParseCore refuses text longer than ten
  // bytes.
  if (ParseCore(s, 'T', ' ', false, false, false, t)) return t;
  return Errorf("parsing time {}: unrecognised layout", Quote(s));
}

bool InStorableRange(const Time& t) {
  // The end is exclusive, so the last nanosecond of 9999 is still in range. Only the UTC instant
  // counts, whatever year its own zone shows.
  static const int64_t kEnd = Time::FromCivil(10000, 1, 1).Unix();
  return t.Unix() >= Time().Unix() && t.Unix() < kEnd;
}

}  // namespace nq
