/*
 * Looks up files and directories in a sorted table by binary search. Paths go through Full, which
 * checks them and puts the tree's prefix in front; the result is then searched in the table. Sub
 * makes a narrower view by changing only the prefix, so views share one table. The searches rely
 * on the table being sorted by byte order of full names.
 */
#include "core/embed.h"

#include <algorithm>

namespace nq::embed {

bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  for (;;) {
    std::size_t slash = path.find('/');
    // Without a slash, substr takes all that remains, the last element. "a/" leaves an empty rest
    // after "a" and is refused on the next round, as is "a//b".
    std::string_view elem = path.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string> Tree::Full(std::string_view path) const {
  if (!ValidPath(path)) return std::nullopt;
  if (path == ".") return prefix_;
  std::string full = prefix_;
  full.append(path);
  return full;
}

std::optional<std::string_view> Tree::ReadFile(std::string_view path) const {
  if (path == ".") return std::nullopt;
  auto full = Full(path);
  if (!full) return std::nullopt;
  const File* end = files_ + n_;
  const File* it = std::lower_bound(files_, end, *full,
                                    [](const File& f, const std::string& n) { return f.name < n; });
  if (it == end || it->name != *full) return std::nullopt;
  return it->data;
}

std::optional<std::vector<Tree::Entry>> Tree::ReadDir(std::string_view path) const {
  if (path.empty()) path = ".";
  auto full = Full(path);
  if (!full) return std::nullopt;
  std::string dir = *full;
  // The closing slash keeps neighbours out: "web" becomes "web/", which doesn't match "website/x".
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  const File* end = files_ + n_;
  const File* it = std::lower_bound(files_, end, dir,
                                    [](const File& f, const std::string& n) { return f.name < n; });
  std::vector<Entry> out;
  for (; it != end && it->name.starts_with(dir); ++it) {
    std::string_view rest = it->name.substr(dir.size());
    std::size_t slash = rest.find('/');
    Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files under one subdirectory are adjacent in the table, so comparing with the last entry
    // folds them into one.
    if (out.empty() || out.back().name != e.name || out.back().dir != e.dir) out.push_back(std::move(e));
  }
  // The root of the whole tree exists even when empty; any other directory
  // exists only through the files below it.
  if (out.empty() && !dir.empty()) return std::nullopt;
  // Table order isn't entry order: "a-b" precedes "a/x" because '-' sorts before '/', yet entry
  // "a" must precede "a-b".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

Tree Tree::Sub(std::string_view dir) const {
  Tree t = *this;
  auto full = Full(dir);
  if (!full || dir == ".") {
    if (!full) t.n_ = 0;
    return t;
  }
  t.prefix_ = *full + "/";
  return t;
}

bool HasFrontend(const Tree& root) {
  auto entries = root.ReadDir(".");
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const Tree::Entry& e) { return e.name != ".gitkeep"; });
}

}  // namespace nq::embed
