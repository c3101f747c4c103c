/*
 * Creates each prefix of the path, parents first: "/a/b" makes "/a", then "/a/b".
 */
#include "core/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace nq {

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Errorf("empty directory name");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string cur = path.substr(0, slash);
    pos = slash + 1;
    // The prefix before a leading slash is empty.
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Errorf("mkdir {}: {}", cur, std::strerror(errno));
  }
  struct stat st {};
  // EEXIST is also reported for a plain file, so the final path needs its own check.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", path);
  return Error();
}

}  // namespace nq
