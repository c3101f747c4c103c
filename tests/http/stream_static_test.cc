// Server-sent event streams and static files.
#include "test_server.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace nq::http::testing {
namespace {

using namespace std::chrono_literals;

// Hands the server side of a stream from the handler's thread to the test's thread. The mutex
// guards only that pointer.
class StreamTest : public ServerTest {
 protected:
  std::mutex mu;
  std::shared_ptr<EventStream> stream;
  // A promise can be fulfilled only once, so a test may open just one stream through MountStream;
  // the close of a second would throw.
  std::promise<void> closed;

  void MountStream(int io_threads = 1) {
    AppOptions o;
    o.io_threads = io_threads;
    o.worker_threads = 2;
    MakeApp(o);
    app().Get("/events/", [this](Ctx& c) {
      c.Set("Cache-Control", "no-cache");
      auto s = c.StartEventStream();
      s->Write(": connected\n\n");
      // Flush returns an error, so false means success. The client can see these bytes before the
      // handler has stored the stream below.
      EXPECT_FALSE(s->Flush());
      // Registered before the stream is published, so a test that holds the stream can rely on the
      // close being reported.
      s->OnClose([this] { closed.set_value(); });
      std::lock_guard lk(mu);
      stream = s;
      // Returning does not end the stream; it stays open and is fed later through the shared
      // pointer.
      return Error();
    });
    Run();
  }
  // Polls for up to about one second, 500 rounds of 2 ms, because the client may have its first
  // bytes before the handler stores the stream. Returns null on timeout, so callers must check.
  std::shared_ptr<EventStream> WaitStream() {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock ends before the sleep, so the handler can take it between two rounds.
        std::lock_guard lk(mu);
        if (stream) return stream;
      }
      std::this_thread::sleep_for(2ms);
    }
    return nullptr;
  }
};

TEST_F(StreamTest, FramesArriveWhenFlushedFromAnyThread) {
  MountStream();
  Client c(port());
  ASSERT_TRUE(c.WriteRaw("GET /events/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.ReadUntil(": connected\n\n");
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find(": connected\n\n"), std::string::npos);
  auto s = WaitStream();
  ASSERT_TRUE(s);

  // Written but not flushed: nothing yet.
  s->Write("event: a\ndata: {}\n\n");
  // Waits the whole 150 ms for something that should not come; a frame sent too early would show
  // up here.
  EXPECT_EQ(c.ReadUntil("event: a", 150ms).find("event: a"), std::string::npos);
  std::thread([s] { EXPECT_FALSE(s->Flush()); }).join();
  EXPECT_NE(c.ReadUntil("data: {}\n\n").find("event: a\ndata: {}\n\n"), std::string::npos);

  // A ticker feeds the stream while it is open.
  s->Every(20ms, [s] { s->TrySend(": ping\n\n", 8); });
  EXPECT_NE(c.ReadUntil(": ping\n\n").find(": ping"), std::string::npos);

  // The client leaves: the stream ends and says so.
  c.Close();
  ASSERT_EQ(closed.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(s->Closed());
  EXPECT_TRUE(s->Flush());  // an error now
  EXPECT_FALSE(s->TrySend("x", 8));
  bool late = false;
  // On a stream that has already ended the callback runs inside this call, so a plain bool is
  // enough to observe it.
  s->OnClose([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST_F(StreamTest, SlowReaderLosesFramesInsteadOfBlockingTheSender) {
  MountStream();
  Client c(port());
  ASSERT_TRUE(c.WriteRaw("GET /events/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.ReadUntil(": connected\n\n");
  auto s = WaitStream();
  ASSERT_TRUE(s);
  // The client does not read: once the socket buffers fill, queued frames pile up
  // to the bound and further ones are refused at once.
  std::string frame = "data: " + std::string(64 * 1024, 'x') + "\n\n";
  // Each frame is a little over 64 KiB, so 400 of them make about 25 MiB, meant to be more than
  // the socket buffers take. The loop stops at the first refusal.
  int accepted = 0, refused = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 400 && refused == 0; ++i) (s->TrySend(frame, 8) ? accepted : refused)++;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_GT(refused, 0);
  // 8 is the bound given to TrySend: a frame that would exceed it is refused, not queued.
  EXPECT_LE(s->Queued(), 8u);
}

TEST_F(StreamTest, ShutdownEndsOpenStreams) {
  MountStream(2);
  Client c(port());
  ASSERT_TRUE(c.WriteRaw("GET /events/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.ReadUntil(": connected\n\n");
  ASSERT_TRUE(WaitStream());
  // With no limit on the shutdown, a stream that held it up would hang here; the elapsed time
  // shows that it is ended actively.
  auto t0 = std::chrono::steady_clock::now();
  app().Shutdown(std::chrono::milliseconds::max());  // streams must not hold it up
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(closed.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(c.ServerClosed(1s));
}

TEST_F(StreamTest, AStreamReplacedByAnErrorAnswerReportsItsEnd) {
  bool ended = false;
  app().Get("/events/", [&](Ctx& c) -> Error {
    auto s = c.StartEventStream();
    // The handler fails after starting the stream, so the client gets the ordinary 401 answer and
    // no events. The close callback must still run, or whoever feeds the stream would never learn
    // that it is gone.
    s->OnClose([&] { ended = true; });
    return NewHttpError(401, "not authenticated");
  });
  Run();
  Reply r = Get("/events/");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "not authenticated");
  EXPECT_TRUE(ended);
}

class StaticTest : public ServerTest {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("nq_static_" + std::to_string(::getpid()));
    // Clears what an aborted run with the same id may have left; creating the symlink below would
    // throw if it already existed.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "site" / "docs");
    Put(dir / "site" / "logo.png", "PNGDATA");
    Put(dir / "site" / "docs" / "index.html", "<p>docs</p>");
    Put(dir / "secret.txt", "top secret");
    // The link lies inside the served root but points outside it, so a check of the path text
    // alone would not catch it.
    std::filesystem::create_symlink(dir / "secret.txt", dir / "site" / "link.txt");
  }
  void TearDown() override {
    ServerTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  // The temporary stream closes at the end of the statement, so the file is complete when this
  // returns.
  static void Put(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }
};

TEST_F(StaticTest, ServesFilesAndNeverLeavesTheRoot) {
  StaticOptions so;
  so.cache_control = "public, max-age=60";
  app().Static("/uploads", (dir / "site").string(), so);
  // Registered after the static mount, so it answers whatever the mount passes on. "fallthrough"
  // in a body thus shows that no file was served.
  app().Use([](Ctx& c) { return c.Status(404).SendString("fallthrough"); });
  Run();
  // A directory is served by its index.html, with or without the trailing slash; "/uploads" itself
  // has none and falls through. The other rows try to leave the root by plain and encoded dots, an
  // absolute path after a double slash, and the symlink.
  struct Case {
    std::string target;
    int status;
    std::string body, type;
  } cases[] = {
      {"/uploads/logo.png", 200, "PNGDATA", "image/png"},
      {"/uploads/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/uploads/docs", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/uploads/missing.png", 404, "fallthrough", ""},
      {"/uploads/../secret.txt", 404, "fallthrough", ""},
      {"/uploads/%2e%2e/secret.txt", 404, "fallthrough", ""},
      {"/uploads/docs/%2E%2E%2F..%2Fsecret.txt", 404, "fallthrough", ""},
      {"/uploads//" + (dir / "secret.txt").string(), 404, "fallthrough", ""},
      {"/uploads/link.txt", 404, "fallthrough", ""},
      {"/uploads", 404, "fallthrough", ""},
  };
  for (const auto& tc : cases) {
    Reply r = Get(tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
    // Rows that fall through leave the type empty, since their headers do not come from the static
    // mount.
    if (!tc.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), tc.type) << tc.target;
      EXPECT_EQ(r.Header("cache-control"), "public, max-age=60");
    }
  }
  Reply head = Fetch(port(), "HEAD", "/uploads/logo.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "7");
  // Only the method differs from the requests above: a POST to an existing file is passed on.
  EXPECT_EQ(Fetch(port(), "POST", "/uploads/logo.png").body, "fallthrough");
}

TEST_F(StaticTest, RootMadeAfterMountingAndGivenWithASlash) {
  // The directory does not exist yet, so the root must be looked up when a request arrives and not
  // fixed at mounting. The trailing slash must not upset the check that a file lies inside it.
  app().Static("/later", (dir / "later").string() + "/");
  Run();
  std::filesystem::create_directories(dir / "later");
  Put(dir / "later" / "a.txt", "made later");
  Reply r = Get("/later/a.txt");
  EXPECT_EQ(r.body, "made later");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(StaticTest, StaticBodiesAreServedWithoutCopy) {
  // Static storage keeps the bytes alive after the handler returns, which a body sent without a
  // copy needs. It also lets the lambda use the page without capturing it.
  static constexpr std::string_view kPage = "<html>embedded</html>";
  app().Get("/", [](Ctx& c) {
    c.Set("Content-Type", "text/html; charset=utf-8");
    return c.SendStatic(kPage);
  });
  Run();
  Reply r = Get("/");
  EXPECT_EQ(r.body, kPage);
  EXPECT_EQ(r.Header("content-length"), std::to_string(kPage.size()));
}

}  // namespace
}  // namespace nq::http::testing
