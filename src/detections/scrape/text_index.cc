#include "detections/scrape/text_index.h"

#include "core/strings.h"

#include <algorithm>
#include <cstring>

namespace nq::scrape {
namespace {

// Scans may cover this many times the line (plus a constant) before the
// suffixes are sorted.
constexpr size_t kScanFactor = 8;
constexpr size_t kScanSlack = 1 << 16;

// Suffix array by prefix doubling with counting sorts: O(n log n).
std::vector<int32_t> SuffixArray(std::string_view s) {
  const auto n = static_cast<int32_t>(s.size());
  std::vector<int32_t> sa(n), rank(n), tmp(n), cnt(std::max<int32_t>(256, n) + 1);
  for (int32_t i = 0; i < n; ++i) {
    rank[i] = static_cast<unsigned char>(s[i]);
    ++cnt[rank[i]];
  }
  for (size_t c = 1; c < cnt.size(); ++c) cnt[c] += cnt[c - 1];
  for (int32_t i = n - 1; i >= 0; --i) sa[--cnt[rank[i]]] = i;
  int32_t classes = 256;
  for (int32_t k = 1; k < n; k <<= 1) {
    // Order by the second half first: suffixes with no second half lead.
    int32_t p = 0;
    for (int32_t i = n - k; i < n; ++i) tmp[p++] = i;
    for (int32_t i = 0; i < n; ++i) {
      if (sa[i] >= k) tmp[p++] = sa[i] - k;
    }
    // Then a stable counting sort by the first half.
    std::fill(cnt.begin(), cnt.begin() + classes + 1, 0);
    for (int32_t i = 0; i < n; ++i) ++cnt[rank[i]];
    for (int32_t c = 1; c <= classes; ++c) cnt[c] += cnt[c - 1];
    for (int32_t i = n - 1; i >= 0; --i) sa[--cnt[rank[tmp[i]]]] = tmp[i];
    auto second = [&](int32_t i) { return i + k < n ? rank[i + k] : -1; };
    tmp[sa[0]] = 0;
    classes = 1;
    for (int32_t i = 1; i < n; ++i) {
      const int32_t a = sa[i - 1], b = sa[i];
      if (rank[a] != rank[b] || second(a) != second(b)) ++classes;
      tmp[b] = classes - 1;
    }
    rank.swap(tmp);
    if (classes == n) break;
  }
  return sa;
}

}  // namespace

void LineFinder::Reset(std::string_view line) {
  lower_.assign(line);
  for (char& c : lower_) c = strings::LowerChar(c);
  spent_ = 0;
  sa_.clear();
  mins_.clear();
}

size_t LineFinder::Find(std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > lower_.size()) return std::string_view::npos;
  want_.assign(needle);
  for (char& c : want_) c = strings::LowerChar(c);
  if (sa_.empty() && spent_ > kScanFactor * lower_.size() + kScanSlack) BuildIndex();
  return sa_.empty() ? FindScanning(want_) : FindIndexed(want_);
}

size_t LineFinder::FindScanning(std::string_view needle) {
  const void* at = memmem(lower_.data(), lower_.size(), needle.data(), needle.size());
  if (at == nullptr) {
    spent_ += lower_.size() + needle.size();
    return std::string_view::npos;
  }
  const auto pos = static_cast<size_t>(static_cast<const char*>(at) - lower_.data());
  spent_ += pos + 2 * needle.size();
  return pos;
}

void LineFinder::BuildIndex() {
  if (!sa_.empty() || lower_.empty()) return;
  sa_ = SuffixArray(lower_);
  const size_t n = sa_.size();
  mins_.assign(2 * n, 0);
  for (size_t i = 0; i < n; ++i) mins_[n + i] = sa_[i];
  for (size_t i = n - 1; i > 0; --i) mins_[i] = std::min(mins_[2 * i], mins_[2 * i + 1]);
}

// <0, 0 or >0 as the suffix's first needle.size() bytes sort before, equal or
// after the needle (a suffix shorter than the needle and equal to its start
// sorts before it).
int LineFinder::Compare(int32_t suffix, std::string_view needle) const {
  const size_t avail = lower_.size() - static_cast<size_t>(suffix);
  const size_t n = std::min(avail, needle.size());
  if (int c = std::memcmp(lower_.data() + suffix, needle.data(), n); c != 0) return c;
  return avail < needle.size() ? -1 : 0;
}

size_t LineFinder::FindIndexed(std::string_view needle) const {
  // The suffixes that start with the needle form one run of the sorted order.
  auto lo = std::partition_point(sa_.begin(), sa_.end(), [&](int32_t s) { return Compare(s, needle) < 0; });
  if (lo == sa_.end() || Compare(*lo, needle) != 0) return std::string_view::npos;
  // The run is short for most needles: its end is found by galloping from
  // its start (1, 2, 4, ... past the last suffix known to match), then by
  // bisecting the last step.
  const auto equal = [&](int32_t s) { return Compare(s, needle) == 0; };
  auto known = lo;
  auto probe = lo + 1;
  for (std::ptrdiff_t step = 1; probe < sa_.end() && equal(*probe);) {
    known = probe;
    step *= 2;
    probe = sa_.end() - known > step ? known + step : sa_.end();
  }
  auto hi = std::partition_point(known + 1, probe, equal);
  // The smallest offset in [lo, hi) from the segment tree.
  const size_t n = sa_.size();
  size_t l = static_cast<size_t>(lo - sa_.begin()) + n, r = static_cast<size_t>(hi - sa_.begin()) + n;
  int32_t best = static_cast<int32_t>(n);
  while (l < r) {
    if (l & 1) best = std::min(best, mins_[l++]);
    if (r & 1) best = std::min(best, mins_[--r]);
    l >>= 1;
    r >>= 1;
  }
  return static_cast<size_t>(best);
}

}  // namespace nq::scrape
