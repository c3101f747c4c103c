// The error sink: every structured log entry at error level or above is kept in
// an in-memory ring of the newest entries (read back by the feedback dialog)
// and appended to the error file. The process sink exists from program start
// with a 256-entry ring and no file; Init replaces it once at start-up.
#pragma once

#include "core/mutex.h"
#include "core/error.h"
#include "core/time.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nq::errorlog {

struct Entry {
  Time time;
  std::string level;    // lower-case level name
  std::string message;
  std::string caller;   // may be empty
  // {"timestamp":...,"level":...,"message":...,"caller":...}; caller omitted when empty.
  std::string ToJson() const;
};

class Ring {
 public:
  explicit Ring(int capacity);
  // Drops the oldest entry when full.
  void Append(Time t, std::string level, std::string message, std::string caller);
  // Copies of the entries whose time is not before `since`, oldest first.
  std::vector<Entry> Since(Time since) const;
  int capacity() const { return capacity_; }

 private:
  mutable nq::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  int capacity_;
};

class FileSink {
 public:
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // One line: UTC time (RFC 3339, up to nine fraction digits), level, message
  // and caller when present, tab separated. Write failures are dropped.
  void Write(Time t, std::string_view level, std::string_view message, std::string_view caller);

 private:
  friend Result<std::shared_ptr<FileSink>> OpenFileSink(const std::string& path);
  explicit FileSink(int fd) : fd_(fd) {}
  nq::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
};

// Opens (creating with mode 0644) and appends to `path`; a null sink for an
// empty path. Failure: "open error log %q: %w".
Result<std::shared_ptr<FileSink>> OpenFileSink(const std::string& path);

class Sink {
 public:
  Sink(std::shared_ptr<Ring> ring, std::shared_ptr<FileSink> file)
      : ring_(std::move(ring)), file_(std::move(file)) {}
  void Record(Time t, const std::string& level, const std::string& message, const std::string& caller);
  const std::shared_ptr<Ring>& ring() const { return ring_; }

 private:
  std::shared_ptr<Ring> ring_;
  std::shared_ptr<FileSink> file_;
};

// The process sink (never null).
std::shared_ptr<Sink> Process();

// Opens the file sink and installs a new process sink with a new ring
// (capacity 256 when `capacity` <= 0). On failure the process sink stays.
Error Init(const std::string& path, int capacity);

}  // namespace nq::errorlog
