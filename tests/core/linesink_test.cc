#include "core/linesink.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace nq {
namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The thread count once threads already joined have left /proc: a joined
// thread's entry can stay listed for a moment after pthread_join returns (the
// kernel wakes the joiner before it reaps the task), so a count taken right
// after a join may still include it. Waits, bounded, for the count to come down
// to `want`, and gives the count it then sees.
int SettledThreadCount(int want) {
  for (int i = 0; i < 10000 && ThreadCount() > want; ++i) ::usleep(1000);
  return ThreadCount();
}

std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A buffered sink owns its writer thread: Close writes out every line of every
// thread and joins it, and lines emitted afterwards are written at once.
TEST(LineSinkTest, CloseWritesEverythingAndJoinsItsWriter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const int before = ThreadCount();
  {
    // A sink's buffers are never freed (late writers may still use them), so
    // it is kept reachable, as the process's sinks are.
    static LineSink* kept = new LineSink(fds[1], true);
    LineSink& sink = *kept;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < 200; ++i) sink.Emit("t" + std::to_string(t) + " line " + std::to_string(i) + "\n");
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(SettledThreadCount(before + 1), before + 1);  // the writer thread
    sink.Close();
    EXPECT_EQ(SettledThreadCount(before), before);
    const std::string written = Drain(fds[0]);
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 200; ++i) {
        const std::string line = "t" + std::to_string(t) + " line " + std::to_string(i) + "\n";
        EXPECT_NE(written.find(line), std::string::npos) << line;
      }
    }
    sink.Emit("after close\n");
    EXPECT_EQ(Drain(fds[0]), "after close\n");
    EXPECT_EQ(SettledThreadCount(before), before);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace nq
