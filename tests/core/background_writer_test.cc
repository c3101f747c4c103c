#include "core/background_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nq {
namespace {

// Writes that block until released, and what was written, on which thread.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int started = 0;
  std::vector<int> written;
  std::set<std::thread::id> threads;

  void Write(int v) {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
    written.push_back(v);
    threads.insert(std::this_thread::get_id());
  }
  void Close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void AwaitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
};

BackgroundWriter<int>::Options Opts(std::size_t capacity, int threads, bool before_start) {
  BackgroundWriter<int>::Options o;
  o.capacity = capacity;
  o.threads = threads;
  o.take_before_start = before_start;
  return o;
}

TEST(BackgroundWriter, StopWritesEverythingTakenThenJoins) {
  Gate g;
  g.Close();
  auto w = std::make_unique<BackgroundWriter<int>>(Opts(8, 1, false), [&g](int& v) { g.Write(v); });
  w->Start();
  for (int i = 0; i < 5; ++i) {
    int v = i;
    ASSERT_TRUE(w->Offer(std::move(v)));
  }
  g.AwaitStarted(1);  // the one thread holds item 0; 1..4 wait in the queue
  std::thread stopper([&] { w->Stop(); });
  g.Open();
  stopper.join();
  EXPECT_EQ(g.written, (std::vector<int>{0, 1, 2, 3, 4}));
  int late = 9;
  EXPECT_FALSE(w->Offer(std::move(late))) << "nothing is taken after Stop";
  EXPECT_EQ(late, 9) << "a refused item is left to the caller";
  w.reset();  // a second Stop (the destructor) is harmless
  EXPECT_EQ(g.written.size(), 5u);
}

TEST(BackgroundWriter, AFullQueueRefusesAndKeepsTheItem) {
  Gate g;
  g.Close();
  BackgroundWriter<std::string> w(
      [] {
        BackgroundWriter<std::string>::Options o;
        o.capacity = 2;
        o.threads = 1;
        return o;
      }(),
      [&g](std::string&) { g.Write(0); });
  w.Start();
  std::string a = "a", b = "b", c = "c", d = "d";
  ASSERT_TRUE(w.Offer(std::move(a)));
  g.AwaitStarted(1);  // "a" is being written: the queue is empty again
  EXPECT_TRUE(w.Offer(std::move(b)));
  EXPECT_TRUE(w.Offer(std::move(c)));
  EXPECT_FALSE(w.Offer(std::move(d)));
  EXPECT_EQ(d, "d");
  g.Open();
  EXPECT_TRUE(w.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(g.written.size(), 3u);
}

// Before Start a writer either refuses (the security-event log) or queues and
// writes the items on the thread that calls Start (the audit trail); a writer
// never started writes what it took on the thread that stops it.
TEST(BackgroundWriter, ItemsBeforeStart) {
  for (bool before : {false, true}) {
    for (bool started : {false, true}) {
      SCOPED_TRACE(std::string(before ? "takes" : "refuses") + (started ? ", started" : ", never started"));
      Gate g;
      BackgroundWriter<int> w(Opts(4, 2, before), [&g](int& v) { g.Write(v); });
      int v = 1;
      EXPECT_EQ(w.Offer(std::move(v)), before);
      if (started) w.Start();
      if (started && before) {
        EXPECT_EQ(g.written, std::vector<int>{1}) << "written by Start";
        EXPECT_EQ(g.threads, std::set<std::thread::id>{std::this_thread::get_id()});
      }
      w.Stop();
      EXPECT_EQ(g.written.size(), before ? 1u : 0u);
      if (before) {
        EXPECT_EQ(g.threads, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

TEST(BackgroundWriter, AWriteThatThrowsIsReportedAndTheWriterGoesOn) {
  std::vector<std::string> errors;
  std::vector<int> written;
  BackgroundWriter<int>::Options o = Opts(8, 1, true);
  o.on_error = [&errors](const std::exception& e) { errors.push_back(e.what()); };
  BackgroundWriter<int> w(std::move(o), [&written](int& v) {
    if (v == 2) throw std::runtime_error("boom");
    written.push_back(v);
  });
  for (int i = 1; i <= 3; ++i) {
    int v = i;
    ASSERT_TRUE(w.Offer(std::move(v)));
  }
  w.Stop();
  EXPECT_EQ(written, (std::vector<int>{1, 3}));
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
}

}  // namespace
}  // namespace nq
