// Where a logger's finished lines go: a file descriptor (standard output or
// error), or a replacement writer that tests install. Each line is written
// whole under one mutex, so lines of concurrent writers never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace nq {

class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  void SetWriter(std::function<void(std::string_view)> w);
  void Emit(std::string_view line);

 private:
  std::mutex mu_;
  int fd_;
  std::function<void(std::string_view)> writer_;
};

}  // namespace nq
