// The first place of a text in one line, letter case ignored (ASCII).
//
// Every search costs at most a scan of the line (the C library's two-way
// search is linear). A line that gets many searches, as a long line full of
// indicators does, would make that quadratic, so once the searches of one line
// have together scanned a few times its length the finder sorts the line's
// suffixes (O(n log n)) and answers the remaining searches from that in
// O(needle length x log n) each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq::scrape {

class LineFinder {
 public:
  LineFinder() = default;
  explicit LineFinder(std::string_view line) { Reset(line); }
  // Starts over on another line, keeping the buffers.
  void Reset(std::string_view line);
  // Whether the finder was last Reset on these very bytes (the same place in
  // memory): its searches so far still count toward sorting the suffixes.
  bool Holds(std::string_view line) const { return line.data() == of_ && line.size() == lower_.size(); }

  // The byte offset of the first occurrence of `needle` in the line, letter
  // case ignored, or npos. An empty needle is found at 0.
  size_t Find(std::string_view needle);

  // Sorts the suffixes now (otherwise done once the scans grow costly).
  void BuildIndex();
  bool Indexed() const { return !sa_.empty() || lower_.empty(); }

 private:
  size_t FindScanning(std::string_view needle);
  size_t FindIndexed(std::string_view needle) const;
  int Compare(int32_t suffix, std::string_view needle) const;

  std::string lower_;
  const char* of_ = nullptr;  // where the line Reset was given lies
  std::string want_;  // the needle in lower case
  size_t spent_ = 0;
  std::vector<int32_t> sa_;    // suffix start offsets in lexicographic order
  std::vector<int32_t> mins_;  // segment tree of the smallest offset over ranges of sa_
};

// The first place in `line` of each of `needles`, letter case ignored: what
// LineFinder::Find answers for each, in `at` (npos where one is not found).
// Few searches of a line scan it, once each; many go by length: one pass over
// the line's prefix hashes per length finds every needle of that length
// (each hit checked byte by byte), which is linear in the line for the few
// lengths a line's values have. A line whose needles come in more lengths
// than that is worth is answered from `finder`'s suffix index.
void FindFirstOfEach(std::string_view line, const std::vector<std::string_view>& needles, std::vector<size_t>& at,
                     LineFinder& finder);

}  // namespace nq::scrape
