// Where a logger's finished lines go: a file descriptor (standard output or
// error), or a replacement writer that tests install. Lines of concurrent
// writers never interleave.
//
// A buffered sink (the per-request structured log) takes no process-wide lock
// per line: each thread appends to one of several buffers, and one writer
// thread hands them to the descriptor every few milliseconds, and at Close. A
// thread that finds its buffer full writes it itself. Lines of one thread keep
// their order; lines of different threads may leave a few milliseconds apart
// in another order than they were made.
#pragma once

#include <functional>
#include <string_view>

namespace nq {

class LineSink {
 public:
  explicit LineSink(int fd, bool buffered = false);
  ~LineSink();  // closes; the buffers themselves outlive it for late writers
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void SetWriter(std::function<void(std::string_view)> w);
  void Emit(std::string_view line);
  // Writes out everything buffered so far.
  void Flush();
  // Stops and joins the writer thread of a buffered sink and writes out what it
  // holds; lines emitted later go straight to the descriptor.
  void Close();

  struct State;

 private:
  State* st_;  // never freed: threads may still log while the process ends
};

}  // namespace nq
