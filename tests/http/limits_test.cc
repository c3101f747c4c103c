// What a connection may cost the server: body sizes per route and over all
// connections, connection caps, the first request's deadline; and the framing
// refusals (Transfer-Encoding) and HEAD of an event stream.
#include "test_server.h"

#include "core/spool.h"

#include <atomic>
#include <future>
#include <thread>

namespace nq::http::testing {
namespace {

using namespace std::chrono_literals;

class LimitsTest : public ServerTest {};

std::string StatusOf(Client& c) { return c.ReadUntil("\r\n\r\n").substr(0, 12); }

TEST_F(LimitsTest, OnlyPlainChunkedTransferEncodingIsAccepted) {
  app().Post("/echo", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  Run();
  struct Case {
    std::string te;
    std::string want;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 200"},
      {"Transfer-Encoding: Chunked \r\n", "HTTP/1.1 200"},
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.te);
    Client c(port());
    ASSERT_TRUE(c.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.te + "\r\n5\r\nhello\r\n0\r\n\r\n"));
    EXPECT_EQ(StatusOf(c), tc.want);
    if (tc.want != "HTTP/1.1 200") {
      EXPECT_TRUE(c.ServerClosed());
    }
  }
}

TEST_F(LimitsTest, HeadOfAnEventStreamHasNoBody) {
  app().Get("/events", [](Ctx& c) {
    auto s = c.StartEventStream();
    s->Write("data: hello\n\n");
    return s->Flush();
  });
  app().Get("/n", [](Ctx& c) { return c.SendString("next"); });
  Run();
  Client c(port());
  Reply head = c.Do("HEAD", "/events");
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "text/event-stream");
  EXPECT_FALSE(head.Has("transfer-encoding"));
  // Nothing was sent after the headers: the next answer on the connection is the next request's.
  Reply next = c.Do("GET", "/n");
  EXPECT_EQ(next.body, "next");
}

// An ordinary route takes at most route_body_limit; a route that accepts large
// bodies reads its body only when its handler asks, after its guard.
TEST_F(LimitsTest, LargeBodiesOnlyWhereAcceptedAndOnlyWhenAsked) {
  AppOptions o;
  o.route_body_limit = 1024;
  MakeApp(o);
  std::atomic<int> guard_saw_body{-1};
  auto guard = [&](Ctx& c) -> Error {
    guard_saw_body = static_cast<int>(c.Body().size());
    if (c.Get("X-Key") != "ok") return NewHttpError(401, "no");
    return c.Next();
  };
  auto upload = [](Ctx& c) -> Error {
    if (Error e = c.ReceiveBody()) return e;
    return c.SendString(std::to_string(c.Body().size()));
  };
  app().Post("/small", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  app().Post("/upload", guard, upload);
  app().AcceptLargeBody("POST", "/upload", 4096);
  Run();

  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    std::size_t size;
    int status;
    std::string body;
  } cases[] = {
      {"ordinary at its limit", "/small", {}, 1024, 200, "1024"},
      {"ordinary over its limit", "/small", {}, 1025, 413, ""},
      {"large route, small body", "/upload", {{"X-Key", "ok"}}, 10, 200, "10"},
      {"large route, large body", "/upload", {{"X-Key", "ok"}}, 3000, 200, "3000"},
      {"large route over its limit", "/upload", {{"X-Key", "ok"}}, 5000, 413, ""},
      {"large body refused by the guard", "/upload", {}, 3000, 401, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = Fetch(port(), "POST", tc.target, tc.headers, std::string(tc.size, 'a'));
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
  // The guard ran before the large body was read.
  Fetch(port(), "POST", "/upload", {{"X-Key", "ok"}}, std::string(3000, 'a'));
  EXPECT_EQ(guard_saw_body.load(), 0);

  // Chunked bodies: the ordinary limit while reading, the large one once asked.
  auto chunked = [&](const std::string& target, const std::string& key, std::size_t size) {
    Client c(port());
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Key: " + key +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
    raw += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", size, std::string(size, 'b'));
    EXPECT_TRUE(c.WriteRaw(raw));
    return StatusOf(c);
  };
  EXPECT_EQ(chunked("/small", "ok", 2000), "HTTP/1.1 413");
  EXPECT_EQ(chunked("/upload", "ok", 2000), "HTTP/1.1 200");
  EXPECT_EQ(chunked("/upload", "ok", 5000), "HTTP/1.1 413");

  // A client waiting for "100 Continue" gets the refusal instead when the guard says no.
  Client waiting(port());
  ASSERT_TRUE(waiting.WriteRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n"
                               "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(StatusOf(waiting), "HTTP/1.1 401");
  EXPECT_TRUE(waiting.ServerClosed());
}

// A route may bound its large body itself, above the server's body limit, and
// a path segment ":name" of an accepting route matches any one segment.
TEST_F(LimitsTest, ARouteOwnLimitPassesTheServerLimitAndMatchesParameters) {
  AppOptions o;
  o.route_body_limit = 1024;
  o.body_limit = 2048;
  MakeApp(o);
  auto upload = [](Ctx& c) -> Error {
    if (Error e = c.ReceiveBody()) return e;
    return c.SendString(std::to_string(c.Body().size()));
  };
  app().Post("/items/:id/upload", upload);
  app().Post("/capped", upload);
  app().Post("/items/:id/other", upload);
  app().AcceptLargeBody("POST", "/items/:id/upload/", 8192, BodyStore::kMemory, BodyLimit::kOwn);
  app().AcceptLargeBody("POST", "/capped", 8192);
  Run();
  struct Case {
    std::string target;
    std::size_t size;
    int status;
  } cases[] = {
      {"/items/a1/upload", 6000, 200}, {"/items/a1/upload/", 8192, 200}, {"/items/a1/upload", 8193, 413},
      {"/items//upload", 3000, 413},   {"/items/a1/b/upload", 3000, 413}, {"/items/a1/other", 1500, 413},
      {"/capped", 2048, 200},           {"/capped", 3000, 413},
  };
  for (const auto& tc : cases) {
    Reply r = Fetch(port(), "POST", tc.target, {}, std::string(tc.size, 'a'));
    EXPECT_EQ(r.status, tc.status) << tc.target << " " << tc.size;
  }
}

// A route that spools its large body gets it whole, from memory or from the
// temporary file past 1 MiB, under the same cap and refusals.
TEST_F(LimitsTest, SpooledBodiesKeepTheCapAndTheBytes) {
  AppOptions o;
  o.route_body_limit = 1024;
  o.body_limit = 8u << 20;
  MakeApp(o);
  const std::size_t cap = (2u << 20) + 100;
  auto upload = [](Ctx& c) -> Error {
    if (Error e = c.ReceiveBody()) return e;
    const Spool& body = c.SpooledBody();
    auto all = body.View(0, body.size());
    if (!all.ok()) return all.error();
    std::string_view b = all->bytes();
    bool same = b.find_first_not_of("0123456789") == std::string_view::npos;
    for (std::size_t i = 0; same && i < b.size(); ++i) same = b[i] == static_cast<char>('0' + i % 10);
    return c.SendString(fmt::format("{} {} {}", b.size(), body.in_file() ? "file" : "memory", same ? "same" : "changed"));
  };
  app().Post("/upload", upload);
  app().AcceptLargeBody("POST", "/upload", cap, BodyStore::kSpool);
  Run();
  auto digits = [](std::size_t n) {
    std::string s(n, '0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
  };
  struct Case {
    std::size_t size;
    int status;
    std::string body;
  } cases[] = {
      {10, 200, "10 memory same"},
      {3000, 200, "3000 memory same"},
      {cap, 200, fmt::format("{} file same", cap)},
      {cap + 1, 413, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    Reply r = Fetch(port(), "POST", "/upload", {}, digits(tc.size));
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
  auto chunked = [&](const std::string& chunks) {
    Client c(port());
    EXPECT_TRUE(c.WriteRaw("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks));
    return c.ReadUntil("\r\n\r\n").substr(0, 12);
  };
  const std::string half = digits(cap / 2);
  EXPECT_EQ(chunked(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", half.size(), half)), "HTTP/1.1 200");
  EXPECT_EQ(chunked(fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half.size(), half, half.size() + 2,
                                digits(half.size() + 2))),
            "HTTP/1.1 413");
  EXPECT_EQ(chunked("zz\r\nhello\r\n0\r\n\r\n"), "HTTP/1.1 400");
}

// An answer sent from a spool arrives whole, from memory or from its file,
// and the connection goes on.
TEST_F(LimitsTest, SpooledAnswersArriveWhole) {
  const std::string big = std::string(3u << 20, 'x') + "end";
  app().Get("/answer", [&](Ctx& c) -> Error {
    Spool s;
    std::string_view rest = c.Query("small") == "1" ? std::string_view("small") : std::string_view(big);
    while (!rest.empty()) {
      if (Error e = s.Append(rest.substr(0, 100000))) return e;
      rest.remove_prefix(std::min<std::size_t>(rest.size(), 100000));
    }
    c.Set("Content-Type", "application/json");
    return c.SendSpool(std::move(s));
  });
  Run();
  Client c(port());
  Reply r = c.Do("GET", "/answer");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  EXPECT_EQ(c.Do("GET", "/answer?small=1").body, "small");
}

TEST_F(LimitsTest, BodiesBeingReceivedShareOneMemoryBudget) {
  AppOptions o;
  o.body_limit = 2048;
  o.route_body_limit = 2048;
  o.body_memory_limit = 4096;
  MakeApp(o);
  app().Post("/echo", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  Run();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n";
  Client a(port()), b(port());
  ASSERT_TRUE(a.WriteRaw(head + std::string(100, 'a')));
  ASSERT_TRUE(b.WriteRaw(head + std::string(100, 'b')));
  std::this_thread::sleep_for(100ms);
  Client refused(port());
  ASSERT_TRUE(refused.WriteRaw(head));
  EXPECT_EQ(StatusOf(refused), "HTTP/1.1 503");
  // Finishing one body frees its share.
  ASSERT_TRUE(a.WriteRaw(std::string(1948, 'a')));
  EXPECT_NE(a.ReadUntil("\r\n\r\n2048").find("2048"), std::string::npos);
  EXPECT_EQ(Fetch(port(), "POST", "/echo", {}, std::string(2048, 'c')).body, "2048");
  // So does a client that goes away mid-body.
  b.Close();
  std::this_thread::sleep_for(100ms);
  Client again(port());
  ASSERT_TRUE(again.WriteRaw(head + std::string(100, 'd')));
  EXPECT_EQ(Fetch(port(), "POST", "/echo", {}, std::string(2048, 'e')).body, "2048");
}

// At a cap the oldest connection without a request in progress makes room; when
// every connection is busy, the new one is closed.
TEST_F(LimitsTest, ConnectionCapsCloseTheOldestQuietConnection) {
  for (bool per_client : {true, false}) {
    SCOPED_TRACE(per_client ? "per client" : "in total");
    AppOptions o;
    if (per_client) {
      o.max_connections_per_client = 3;
      o.limit_loopback_clients = true;
    } else {
      o.max_connections = 3;
    }
    MakeApp(o);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy{0};
    app().Get("/busy", [&](Ctx& c) {
      ++busy;
      released.wait();
      return c.SendString("done");
    });
    app().Get("/livez", NonBlocking([](Ctx& c) { return c.SendString("OK"); }));
    Run();
    {
      Client oldest(port()), idle2(port()), idle3(port());
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(Fetch(port(), "GET", "/livez").body, "OK");
      EXPECT_TRUE(oldest.ServerClosed(2s));
      EXPECT_FALSE(idle3.ServerClosed(200ms));
    }
    std::this_thread::sleep_for(100ms);
    // Every slot busy: no room, and the busy ones are left alone.
    std::vector<std::future<Reply>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return Fetch(port(), "GET", "/busy"); }));
    while (busy < 3) std::this_thread::sleep_for(1ms);
    Reply turned_away = Fetch(port(), "GET", "/livez");
    EXPECT_FALSE(turned_away.ok);
    release.set_value();
    for (auto& f : calls) EXPECT_EQ(f.get().body, "done");
    app_->Shutdown(2s);
    app_.reset();
  }
}

TEST_F(LimitsTest, ANewConnectionMustBeginItsRequestSoon) {
  AppOptions o;
  o.first_request_timeout = 200ms;
  o.idle_timeout = 5s;
  MakeApp(o);
  app().Get("/", [](Ctx& c) { return c.SendString("root"); });
  Run();
  Client silent(port());
  Client served(port());
  EXPECT_TRUE(served.Do("GET", "/").ok);
  EXPECT_TRUE(silent.ServerClosed(2s));
  EXPECT_FALSE(served.ServerClosed(500ms));  // kept alive for the idle timeout
}

}  // namespace
}  // namespace nq::http::testing
