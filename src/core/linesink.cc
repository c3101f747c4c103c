#include "core/linesink.h"

#include "core/mutex.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nq {

namespace {

constexpr std::size_t kShards = 32;
constexpr std::size_t kShardFull = 256u << 10;  // the appending thread writes it out itself
constexpr auto kFlushEvery = std::chrono::milliseconds(5);

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

}  // namespace

struct LineSink::State {
  int fd;
  bool buffered;
  nq::Mutex writer_mu;  // guards writer; held while a replacement writer runs
  std::function<void(std::string_view)> writer GUARDED_BY(writer_mu);
  std::atomic<bool> has_writer{false};

  struct alignas(64) Shard {
    nq::Mutex mu;
    std::string buf GUARDED_BY(mu);
  };
  std::array<Shard, kShards> shards;
  nq::Mutex out_mu;  // one write to the descriptor at a time
  std::once_flag started;

  void FlushAll() {
    std::string out;
    nq::MutexLock w(out_mu);
    for (Shard& s : shards) {
      {
        nq::MutexLock l(s.mu);
        if (s.buf.empty()) continue;
        out.swap(s.buf);
      }
      WriteAll(fd, out);
      out.clear();
    }
  }

  // The writer thread, started with the first buffered line and joined by Close.
  nq::Mutex flusher_mu;
  std::condition_variable flusher_cv;
  bool flusher_stop GUARDED_BY(flusher_mu) = false;
  std::thread flusher GUARDED_BY(flusher_mu);
  std::atomic<bool> closed{false};  // lines go straight to the descriptor

  void StartFlusher() {
    std::call_once(started, [this] {
      nq::MutexLock l(flusher_mu);
      if (flusher_stop) return;
      flusher = std::thread([this] {
        nq::MutexLock l(flusher_mu);
        while (!flusher_stop) {
          flusher_cv.wait_for(l.native(), kFlushEvery, [this]() REQUIRES(flusher_mu) { return flusher_stop; }
);
          l.Unlock();
          FlushAll();
          l.Lock();
        }
      });
    });
  }

  void Close() {
    std::thread t;
    {
      nq::MutexLock l(flusher_mu);
      flusher_stop = true;
      t.swap(flusher);
    }
    flusher_cv.notify_all();
    if (t.joinable()) t.join();
    // A line appended before this store is written by the flush below; one
    // appended after it sees the store and flushes itself (see Emit).
    closed.store(true);
    FlushAll();
  }
};

LineSink::LineSink(int fd, bool buffered) : st_(new State) {
  st_->fd = fd;
  st_->buffered = buffered;
}

LineSink::~LineSink() { Close(); }

void LineSink::Close() {
  if (st_->buffered) st_->Close();
}

void LineSink::SetWriter(std::function<void(std::string_view)> w) {
  Flush();
  nq::MutexLock lock(st_->writer_mu);
  st_->has_writer.store(static_cast<bool>(w), std::memory_order_release);
  st_->writer = std::move(w);
}

void LineSink::Emit(std::string_view line) {
  State& st = *st_;
  if (st.has_writer.load(std::memory_order_acquire)) {
    nq::MutexLock lock(st.writer_mu);
    if (st.writer) {
      st.writer(line);
      return;
    }
  }
  if (!st.buffered || st.closed.load()) {
    nq::MutexLock w(st.out_mu);
    WriteAll(st.fd, line);
    return;
  }
  st.StartFlusher();
  State::Shard& s = st.shards[ThreadShard()];
  std::string full;
  {
    nq::MutexLock l(s.mu);
    s.buf.append(line);
    if (s.buf.size() >= kShardFull) full.swap(s.buf);
  }
  if (!full.empty()) {
    nq::MutexLock w(st.out_mu);
    WriteAll(st.fd, full);
  }
  if (st.closed.load()) st.FlushAll();  // closed while this line was appended
}

void LineSink::Flush() {
  if (st_->buffered) st_->FlushAll();
}

}  // namespace nq
