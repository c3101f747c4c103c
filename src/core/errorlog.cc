/*
 * Records errors in memory and, when a path is configured, in a file. Callers take the current
 * sink from Process and call Record, which passes the entry to the ring and then to the file. The
 * process slot, the ring and the file each have their own lock. Init builds a complete sink before
 * swapping it in.
 */
#include "core/errorlog.h"

#include "core/jsonwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::errorlog {
namespace {

// Function-local statics are built on first use, so the sink works even when called during static
// initialisation.
nq::Mutex& ProcessMu() {
  static nq::Mutex mu;
  return mu;
}
std::shared_ptr<Sink>& ProcessSlot() REQUIRES(ProcessMu()) {
  static std::shared_ptr<Sink> sink = std::make_shared<Sink>(std::make_shared<Ring>(256), nullptr);
  return sink;
}

}  // namespace

std::string Entry::ToJson() const {
  std::string out = "{\"timestamp\":";
  jsonwrite::AppendString(out, time.RFC3339());
  out += ",\"level\":";
  jsonwrite::AppendString(out, level);
  out += ",\"message\":";
  jsonwrite::AppendString(out, message);
  if (!caller.empty()) {
    out += ",\"caller\":";
    jsonwrite::AppendString(out, caller);
  }
  out += "}";
  return out;
}

Ring::Ring(int capacity) : capacity_(capacity) {}

void Ring::Append(Time t, std::string level, std::string message, std::string caller) {
  nq::MutexLock lock(mu_);
  // Besides keeping nothing, this guards the next line: with capacity 0 an empty deque would pass
  // the size test and be popped.
  if (capacity_ <= 0) return;
  if (static_cast<int>(entries_.size()) >= capacity_) entries_.pop_front();
  entries_.push_back(Entry{t, std::move(level), std::move(message), std::move(caller)});
}

std::vector<Entry> Ring::Since(Time since) const {
  nq::MutexLock lock(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    // An entry stamped exactly at `since` is included.
    if (!(e.time < since)) out.push_back(e);
  }
  return out;
}

Result<std::shared_ptr<FileSink>> OpenFileSink(const std::string& path) {
  if (path.empty()) return std::shared_ptr<FileSink>();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error cause = NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
    // The cause is passed as a copy because its text is read within the same call.
    return WrapWithText(cause, fmt::format("open error log {}: {}", Quote(path), cause.Message()));
  }
  return std::shared_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::Write(Time t, std::string_view level, std::string_view message,
                     std::string_view caller) {
  // The line is put together before locking, so the lock covers only the write.
  std::string line = t.UTC().RFC3339();
  line += '\t';
  line += level;
  line += '\t';
  line += message;
  if (!caller.empty()) {
    line += '\t';
    line += caller;
  }
  line += '\n';
  nq::MutexLock lock(mu_);
  if (fd_ < 0) return;
  // One write: O_APPEND keeps the line whole even if other processes append.
  ssize_t n = ::write(fd_, line.data(), line.size());
  (void)n;
}

void Sink::Record(Time t, const std::string& level, const std::string& message,
                  const std::string& caller) {
  if (ring_) ring_->Append(t, level, message, caller);
  if (file_) file_->Write(t, level, message, caller);
}

std::shared_ptr<Sink> Process() {
  nq::MutexLock lock(ProcessMu());
  // The caller gets its own reference, so a sink that Init replaces lives until its last user is
  // done.
  return ProcessSlot();
}

Error Init(const std::string& path, int capacity) {
  // Opening comes first, so a failure returns with the slot untouched. Entries in the old ring
  // aren't carried over.
  auto file = OpenFileSink(path);
  if (!file.ok()) return file.error();
  auto sink = std::make_shared<Sink>(std::make_shared<Ring>(capacity <= 0 ? 256 : capacity),
                                     std::move(file).value());
  nq::MutexLock lock(ProcessMu());
  ProcessSlot() = std::move(sink);
  return Error();
}

}  // namespace nq::errorlog
