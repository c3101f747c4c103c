#include "core/linesink.h"

#include <unistd.h>

namespace nq {

void LineSink::SetWriter(std::function<void(std::string_view)> w) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

void LineSink::Emit(std::string_view line) {
  std::lock_guard lock(mu_);
  if (writer_) {
    writer_(line);
    return;
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace nq
