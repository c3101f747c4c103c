// Connection handling: keep-alive, body and header limits, slow clients,
// cancellation on disconnect, graceful shutdown, concurrency.
#include "test_server.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace nq::http::testing {
namespace {

using namespace std::chrono_literals;

// Tests that need their own limits call MakeApp with the options first, then add routes to app(),
// and call Run() last; port() is used by the clients after that.
class ConnectionTest : public ServerTest {};

TEST_F(ConnectionTest, KeepAliveServesManyRequestsOnOneConnection) {
  app().Get("/n", [](Ctx& c) { return c.SendString(std::string(c.Query("i"))); });
  Run();
  Client c(port());
  // The query value makes each body different, so an answer left over from an earlier request on
  // the same connection would be noticed.
  for (int i = 0; i < 5; ++i) {
    Reply r = c.Do("GET", "/n?i=" + std::to_string(i));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, std::to_string(i));
  }
  // The request that asks for the close is itself still answered; only then does the server end
  // the connection.
  Reply last = c.Do("GET", "/n?i=x", {{"Connection", "close"}});
  EXPECT_EQ(last.body, "x");
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  app().Get("/p/:n", [](Ctx& c) { return c.SendString(std::string(c.Param("n"))); });
  Run();
  Client c(port());
  // Both requests leave in one write, so the second may already be buffered before the first is
  // answered and must not be dropped.
  ASSERT_TRUE(c.WriteRaw("GET /p/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading stops at the second body. If the answers came in the wrong order, the text up to that
  // point would lack the first body and the next check would fail.
  std::string got = c.ReadUntil("\r\n\r\n2");
  EXPECT_NE(got.find("\r\n\r\n1"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\n2"), std::string::npos);
}

// A worker writes an ordinary answer itself; what the socket does not take at
// once is written by the connection's I/O thread, and the connection then serves
// its next request.
TEST_F(ConnectionTest, AnswersLargerThanTheSocketTakesArriveWholeAndTheConnectionGoesOn) {
  const std::string big(8 << 20, 'z');
  app().Get("/big", [&](Ctx& c) { return c.SendString(big); });
  app().Get("/n", [](Ctx& c) { return c.SendString("next"); });
  Run();
  Client c(port());
  // The second round needs the connection to have gone back to reading once the leftover bytes of
  // the first answer were out.
  for (int i = 0; i < 2; ++i) {
    Reply r = c.Do("GET", "/big");  // 8 MiB: more than one send puts on a loopback socket
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_EQ(r.body, big);
  }
  Reply next = c.Do("GET", "/n");
  EXPECT_EQ(next.body, "next");
}

TEST_F(ConnectionTest, OversizedBodyIsRefusedAndTheServerKeepsServing) {
  AppOptions o;
  o.body_limit = 1024;
  MakeApp(o);
  app().Post("/echo", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  Run();
  // Declared too large.
  Reply big = Fetch(port(), "POST", "/echo", {}, std::string(1025, 'a'));
  EXPECT_EQ(big.status, 413);
  // Chunked, so only the reading finds out.
  Client chunked(port());
  // Chunk sizes are hexadecimal: 400 is 1024 bytes, which just fits, and 10 is 16 more, so the
  // total of 1040 passes the limit only in the second chunk.
  ASSERT_TRUE(chunked.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "400\r\n" + std::string(1024, 'b') + "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n"));
  EXPECT_NE(chunked.ReadUntil("\r\n\r\n").find("413"), std::string::npos);
  // The connection cannot be reused after a refused body, because unread body bytes would be taken
  // for the next request.
  EXPECT_TRUE(chunked.ServerClosed());
  // Far too large: the refusal still reaches a client that sends it all first.
  Reply huge = Fetch(port(), "POST", "/echo", {}, std::string(8 << 20, 'a'));
  // Closing a socket that still has unread input can make TCP send a reset, and the client could
  // then lose a 413 it had not yet read.
  EXPECT_EQ(huge.status, 413);
  // At the limit it passes, and the server still answers.
  Reply ok = Fetch(port(), "POST", "/echo", {}, std::string(1024, 'a'));
  // The limit is inclusive: 1024 bytes pass where 1025 did not.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1024");
}

TEST_F(ConnectionTest, ExpectContinueIsHonoured) {
  app().Post("/echo", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  Run();
  Client c(port());
  // The headers promise five bytes, but the body is held back until the interim answer arrives. A
  // server that waited for the body first would leave both sides waiting.
  ASSERT_TRUE(c.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("100 Continue\r\n\r\n").find("100 Continue"), std::string::npos);
  ASSERT_TRUE(c.WriteRaw("hello"));
  EXPECT_NE(c.ReadUntil("hello").find("\r\n\r\nhello"), std::string::npos);
}

TEST_F(ConnectionTest, BadInputIsRefused) {
  AppOptions o;
  o.header_limit = 2048;
  MakeApp(o);
  app().Get("/", [](Ctx& c) { return c.SendString("root"); });
  Run();
  // Each case needs its own connection because a refusal ends it. The 4096 header bytes exceed the
  // limit of 2048 and give 431; a broken request line, a target in absolute form and a
  // Content-Length that is no number give 400.
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", "431"},
      {"NOT A REQUEST\r\n\r\n", "400"},
      {"GET http://evil/ HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", "400"},
  };
  for (const auto& tc : cases) {
    Client c(port());
    ASSERT_TRUE(c.WriteRaw(tc.raw));
    std::string got = c.ReadUntil("\r\n\r\n");
    // "HTTP/1.1 " has 9 characters and the status 3, so the first 12 hold exactly the version and
    // the code.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + tc.want) << tc.raw.substr(0, 40);
    EXPECT_TRUE(c.ServerClosed());
  }
  EXPECT_EQ(Get("/").body, "root");
}

TEST_F(ConnectionTest, SlowHeadersAndIdleConnectionsAreClosed) {
  AppOptions o;
  // Two separate limits: header_timeout covers a request whose headers have begun but not ended,
  // idle_timeout a connection that has finished a request and sends nothing more. The checks below
  // wait up to 3 s, ten times the limit, to leave room for a slow machine.
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  MakeApp(o);
  app().Get("/", [](Ctx& c) { return c.SendString("root"); });
  Run();
  Client slow(port());
  ASSERT_TRUE(slow.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finishes
  Client idle(port());
  EXPECT_TRUE(idle.Do("GET", "/").ok);
  EXPECT_TRUE(slow.ServerClosed(3s));
  EXPECT_TRUE(idle.ServerClosed(3s));
}

TEST_F(ConnectionTest, RequestContextIsCancelledWhenTheClientGoesAway) {
  std::promise<bool> cancelled;
  std::atomic<bool> started{false};
  app().Get("/slow", [&](Ctx& c) {
    started = true;
    // Cancellation does not interrupt a handler, it only changes what Done() reports, so the
    // handler has to poll. The 5 s bound lets it return if no cancellation comes.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!c.RequestContext().Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    cancelled.set_value(c.RequestContext().Done());
    return c.SendString("late");
  });
  Run();
  {
    Client c(port());
    ASSERT_TRUE(c.WriteRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!started) std::this_thread::sleep_for(1ms);
    // Closed only after the handler has set started, so the disconnect falls within a running
    // request and not before it.
    c.Close();
  }
  auto f = cancelled.get_future();
  // The wait is shorter than the handler's own 5 s, so a missing cancellation fails here as a
  // timeout.
  ASSERT_EQ(f.wait_for(4s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ConnectionTest, HalfClosingClientStillGetsItsAnswer) {
  app().Get("/slow", [](Ctx& c) {
    // Leaves time for the end of the client's sending side to arrive while the handler is still
    // running.
    std::this_thread::sleep_for(50ms);
    return c.SendString("answer");
  });
  Run();
  Client c(port());
  ASSERT_TRUE(c.WriteRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Closes only the sending direction. The server sees end of input, much as it does when a client
  // goes away, and must still write the answer for a client that goes on reading.
  c.ShutdownSend();
  EXPECT_NE(c.ReadUntil("answer").find("\r\n\r\nanswer"), std::string::npos);
  // No further request can come on a half-closed connection, so the server ends it after the
  // answer.
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ConnectionTest, GracefulShutdownLetsTheSlowRequestFinish) {
  std::atomic<bool> started{false};
  app().Get("/slow", [&](Ctx& c) {
    started = true;
    std::this_thread::sleep_for(300ms);
    // The body reports the state of the context, so the client can see that a shutdown within its
    // deadline did not cancel the running request.
    return c.SendString(c.RequestContext().Done() ? "cancelled" : "finished");
  });
  app().Get("/fast", [](Ctx& c) { return c.SendString("fast"); });
  Run();
  // This connection has been served once and now waits. Shutdown has to close it and not wait for
  // a next request.
  Client idle(port());
  ASSERT_TRUE(idle.Do("GET", "/fast").ok);
  auto slow = std::async(std::launch::async, [&] { return Fetch(port(), "GET", "/slow"); });
  while (!started) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  app().Shutdown(5s);
  // Shutdown has to return once the 300 ms request is done and not sit out its 5 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(idle.ServerClosed(1s));
  // No longer accepting.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port()}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ConnectionTest, ShutdownDeadlineCancelsWhatIsLeft) {
  std::atomic<bool> started{false};
  // The loop has no time limit of its own, so the handler ends only through the cancellation at
  // the deadline; without that the test would hang.
  app().Get("/stuck", [&](Ctx& c) {
    started = true;
    while (!c.RequestContext().Done()) std::this_thread::sleep_for(5ms);
    return c.SendString("gave up");
  });
  Run();
  auto stuck = std::async(std::launch::async, [&] { return Fetch(port(), "GET", "/stuck"); });
  while (!started) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  app().Shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The handler does return a text after the cancellation, but the deadline has passed by then and
  // the client must not receive a complete answer.
  EXPECT_FALSE(stuck.get().ok);
}

TEST_F(ConnectionTest, PortInUseIsAnErrorValue) {
  Run();
  App other;
  // A taken port comes back as an Error and not as an exception. As<ListenError>() lets a caller
  // recognise the case without reading the message.
  Error e = other.Bind("127.0.0.1", port());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), fmt::format("listen tcp4 127.0.0.1:{}: bind: address already in use", port()));
  ASSERT_NE(e.As<ListenError>(), nullptr);
  EXPECT_TRUE(e.As<ListenError>()->address_in_use());
}

TEST_F(ConnectionTest, ManyConcurrentClients) {
  std::atomic<int> served{0};
  app().Post("/work/:n", [&](Ctx& c) {
    served++;
    return c.JSON({{"n", std::string(c.Param("n"))}, {"len", c.Body().size()}});
  });
  Run();
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      Client c(port());
      for (int i = 0; i < 25; ++i) {
        Reply r = c.Do("POST", fmt::format("/work/{}", t * 100 + i), {}, std::string(i * 10, 'z'));
        // Doubled braces are literal ones in fmt. For t = 3 and i = 7 the path is /work/307 with
        // 70 body bytes, and the answer must be {"len":70,"n":"307"}, with len first because the
        // keys come out sorted. The numbers t * 100 + i do not repeat, so an answer that reaches
        // the wrong client is caught.
        if (r.ok && r.body == fmt::format(R"({{"len":{},"n":"{}"}})", i * 10, t * 100 + i)) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads with 25 requests each make 200. One counter holds correct answers seen by clients,
  // the other handler runs, so a request handled twice would show as well.
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(served.load(), 200);
}

}  // namespace
}  // namespace nq::http::testing

namespace nq::http::testing {
namespace {

// A stop signal can arrive while Serve is still starting its threads (the
// listener accepts as soon as it is bound): the two must not race.
TEST(AppLifecycle, ShutdownWhileServeStartsIsClean) {
  for (int i = 0; i < 40; ++i) {
    App app;
    // Port 0 lets the system choose a free port, so the rounds do not depend on a fixed one.
    ASSERT_FALSE(app.Bind("127.0.0.1", 0));
    // Serve blocks until the shutdown and so needs its own thread. Shutdown may run before Serve
    // has got going; Serve must then still return, and without an error, for join to end the
    // round.
    std::thread serve([&] { EXPECT_FALSE(app.Serve()); });
    // Even rounds shut down at once; odd ones wait from 50 microseconds (i = 1) to 1950 (i = 39),
    // so the stop falls at different points of the start.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    app.Shutdown(std::chrono::seconds(5));
    serve.join();
  }
}

// A stopped server that is still alive holds no port: a new one binds it at once
// (the ACME listener restarts on its ports this way).
TEST(AppLifecycle, ShutdownReleasesThePortBeforeTheAppGoes) {
  auto held = std::make_unique<App>();
  ASSERT_FALSE(held->Bind("127.0.0.1", 0));
  // Read after Bind, because the number is known only once the system has chosen it.
  const uint16_t port = held->Port();
  // Start returns while the server runs, unlike Serve, so this test needs no thread of its own.
  ASSERT_FALSE(held->Start());
  for (int i = 0; i < 40; ++i) {
    held->Shutdown(std::chrono::seconds(5));  // stopped, not yet destroyed
    auto next = std::make_unique<App>();
    // The old app still exists here, so the bind can succeed only if Shutdown itself has given up
    // the listening socket.
    ASSERT_FALSE(next->Bind("127.0.0.1", port)) << "round " << i;
    ASSERT_FALSE(next->Start());
    // Destroys the stopped app and makes the new one the holder, so the same port is handed on
    // from round to round.
    held = std::move(next);
  }
  held->Shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace nq::http::testing
