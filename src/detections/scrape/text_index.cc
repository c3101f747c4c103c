#include "detections/scrape/text_index.h"

#include "core/strings.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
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
  of_ = line.data();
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

namespace {

// Lengths of needles worth a pass over the line each; more go to the suffix
// index.
constexpr size_t kMaxLengthPasses = 24;
// A length with at most this many needles is searched for needle by needle.
constexpr size_t kFewOfALength = 2;
constexpr uint64_t kHashBase = 0x100000001b3ull;

uint64_t Mix(uint64_t h) { return h * 0x9E3779B97F4A7C15ull; }

// One length's needles over the line's prefix hashes `h` (h[i] the hash of
// the first i bytes, `pw` = kHashBase to the power `len`): the first window
// whose hash and bytes equal a needle's is its place. A bitmap of the
// needles' hashes, small enough to stay in the processor's cache, turns most
// windows away before the table is read.
void FindOfLength(std::string_view lower, const std::vector<uint64_t>& h, uint64_t pw, size_t len,
                  const std::vector<std::string>& wants, const std::vector<size_t>& of_len, std::vector<size_t>& at) {
  struct Slot {
    uint64_t hash = 0;
    size_t want = SIZE_MAX;  // index into wants; SIZE_MAX: empty
  };
  const int table_bits = static_cast<int>(std::bit_width(2 * of_len.size() - 1));
  std::vector<Slot> slots(size_t{1} << table_bits);
  const size_t mask = slots.size() - 1;
  const int filter_bits = std::clamp(static_cast<int>(std::bit_width(16 * of_len.size())), 10, 22);
  std::vector<uint64_t> filter((size_t{1} << filter_bits) / 64, 0);
  const int table_shift = 64 - table_bits, filter_shift = 64 - filter_bits;
  for (size_t k : of_len) {
    uint64_t hv = 0;
    for (char c : wants[k]) hv = hv * kHashBase + static_cast<unsigned char>(c);
    const uint64_t m = Mix(hv);
    filter[(m >> filter_shift) / 64] |= uint64_t{1} << ((m >> filter_shift) % 64);
    size_t i = table_bits ? static_cast<size_t>(m >> table_shift) : 0;
    while (slots[i].want != SIZE_MAX) i = (i + 1) & mask;
    slots[i] = {hv, k};
  }
  size_t left = of_len.size();
  for (size_t p = 0; p + len <= lower.size() && left > 0; ++p) {
    const uint64_t hv = h[p + len] - h[p] * pw;
    const uint64_t m = Mix(hv);
    const uint64_t bit = m >> filter_shift;
    if (!(filter[bit / 64] >> (bit % 64) & 1)) continue;
    for (size_t i = table_bits ? static_cast<size_t>(m >> table_shift) : 0; slots[i].want != SIZE_MAX;
         i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.hash != hv || at[s.want] != std::string_view::npos) continue;
      if (std::memcmp(lower.data() + p, wants[s.want].data(), len) != 0) continue;
      at[s.want] = p;
      --left;
    }
  }
}

}  // namespace

void FindFirstOfEach(std::string_view line, const std::vector<std::string_view>& needles, std::vector<size_t>& at,
                     LineFinder& finder) {
  at.assign(needles.size(), std::string_view::npos);
  if (needles.empty()) return;
  const size_t n = line.size();
  // What scanning for each would cost at most, against what the finder
  // allows before it sorts the line's suffixes.
  const bool few = needles.size() * n <= kScanFactor * n + kScanSlack;
  std::map<size_t, std::vector<size_t>> by_length;
  if (!few) {
    for (size_t k = 0; k < needles.size(); ++k) {
      if (!needles[k].empty() && needles[k].size() <= n) by_length[needles[k].size()].push_back(k);
    }
  }
  if (few || by_length.size() > kMaxLengthPasses) {
    if (!finder.Holds(line)) finder.Reset(line);
    for (size_t k = 0; k < needles.size(); ++k) at[k] = finder.Find(needles[k]);
    return;
  }
  std::vector<std::string> wants;
  wants.reserve(needles.size());
  for (std::string_view w : needles) {
    wants.emplace_back(w);
    for (char& c : wants.back()) c = strings::LowerChar(c);
  }
  std::string lower(line);
  for (char& c : lower) c = strings::LowerChar(c);
  std::vector<uint64_t> h(n + 1, 0);
  for (size_t i = 0; i < n; ++i) h[i + 1] = h[i] * kHashBase + static_cast<unsigned char>(lower[i]);
  for (size_t k = 0; k < wants.size(); ++k) {
    if (wants[k].empty()) at[k] = 0;
  }
  for (const auto& [len, of_len] : by_length) {
    if (of_len.size() <= kFewOfALength) {
      for (size_t k : of_len) {
        const void* p = memmem(lower.data(), n, wants[k].data(), len);
        if (p) at[k] = static_cast<size_t>(static_cast<const char*>(p) - lower.data());
      }
      continue;
    }
    uint64_t pw = 1;
    for (size_t i = 0; i < len; ++i) pw *= kHashBase;
    FindOfLength(lower, h, pw, len, wants, of_len, at);
  }
}

}  // namespace nq::scrape
