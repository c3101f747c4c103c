// An instant with nanosecond precision and a fixed zone offset, covering the
// years 1 to 9999. The zero value is 0001-01-01T00:00:00Z, the mark several
// stored columns use for "not yet".
#pragma once

#include "core/error.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace nq {

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  static Time FromUnixNano(int64_t ns);
  // Civil fields in UTC.
  static Time FromCivil(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                        int32_t nsec = 0, int32_t offset_sec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000LL + nsec_ / 1000000; }
  int32_t Offset() const { return off_; }

  Time UTC() const { return Time(sec_, nsec_, 0); }
  Time In(int32_t offset_sec) const { return Time(sec_, nsec_, offset_sec); }
  Time Add(int64_t ns) const;
  // Nanoseconds from `o` to this instant.
  int64_t Sub(const Time& o) const;
  Time Truncate(int64_t unit_ns) const;  // towards the zero time, in UTC

  // RFC 3339 with as many fraction digits as needed ("2024-03-01T10:00:00Z",
  // "2024-03-01T10:00:00.5+02:00").
  std::string RFC3339() const;
  // The same text, appended to `out`.
  void AppendRFC3339(std::string& out) const;
  // RFC 3339 with exactly nine fraction digits, always in UTC: sorts as text.
  std::string SortableUTC() const;
  // "Tue Mar  5 14:07:09 2024" in the time's own zone.
  std::string Asctime() const;
  // YYYY-MM-DD in the time's own zone.
  std::string DateKey() const;

  // RFC 3339, with or without a fraction.
  static Result<Time> ParseRFC3339(std::string_view s);
  // Accepts RFC 3339, "YYYY-MM-DD HH:MM:SS[.f][+hh:mm|Z]" and the zone-less forms
  // "YYYY-MM-DDTHH:MM:SS[.f]", "YYYY-MM-DD HH:MM:SS[.f]" (UTC) and "YYYY-MM-DD".
  static Result<Time> ParseFlexible(std::string_view s);

  struct Civil {
    int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  };
  Civil ToCivil() const;  // in the time's own zone

  // Instants compare regardless of zone.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  // Seconds from the Unix epoch of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800LL;
  Time(int64_t s, int32_t ns, int32_t off) : sec_(s), nsec_(ns), off_(off) {}

  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t off_ = 0;
};

// Whether `t` lies in years 1 to 9999 in UTC: the instants every database here
// stores and reads back (PostgreSQL takes no year 0 and gives back no year of
// five digits).
bool InStorableRange(const Time& t);

}  // namespace nq
