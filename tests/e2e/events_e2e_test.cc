// The event stream of the real nqdb: a signed-in browser session opens
// GET /api/v1/events/, gets the ": connected" comment at once and then each
// event published for its tenant (published here through the --test-only hook
// POST /__e2e/events), on SQLite and PostgreSQL.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace nq::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Signs the first administrator in; the session cookie ("name=value", its name
// depends on the port the browser sees) and the tenant id.
std::pair<std::string, std::string> CookieSignIn(const BackendServer& s) {
  auto r = LogIn(s);
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return {};
  std::string cookie;
  for (auto [it, end] = r.headers.equal_range("set-cookie"); it != end; ++it) {
    if (it->second.rfind("sessionid", 0) == 0) cookie = it->second.substr(0, it->second.find(';'));
  }
  return {cookie, json::parse(r.body).at("edges").at("tenant").at("id")};
}

class EventsE2E : public BackendTest {};

TEST_P(EventsE2E, StreamStartsWithConnectedAndCarriesItsTenantsEvents) {
  BackendServer s(GetParam(), {"--test"}, {{"NQDB_E2E_EVENTS", "1"}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  auto [session, tenant] = CookieSignIn(s);
  ASSERT_FALSE(session.empty());

  int fd = probe::Connect(s.port(), 200ms);
  ASSERT_GE(fd, 0);
  std::string req = "GET /api/v1/events/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + session + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head = probe::ReadUntil(fd, ": connected\n\n", 10s);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find(": connected\n\n"), std::string::npos) << head;

  // Another tenant's event is not delivered; the stream's own tenant's is.
  auto other = s.Do("POST", "/__e2e/events?tenant=00000000-0000-0000-0000-000000000001&type=consortium_updated", {},
                    R"({"consortium_id":"x"})");
  EXPECT_EQ(other.body, R"({"subscribers":0})");
  auto mine = s.Do("POST", "/__e2e/events?tenant=" + tenant + "&type=nodes_ingested", {},
                   R"({"total_ingested":3,"feeds":["urlhaus"]})");
  EXPECT_EQ(mine.body, R"({"subscribers":1})");
  std::string frame = "event: nodes_ingested\ndata: {\"feeds\":[\"urlhaus\"],\"total_ingested\":3}\n\n";
  std::string got = probe::ReadUntil(fd, frame, 10s);
  EXPECT_NE(got.find(frame), std::string::npos) << got;
  EXPECT_EQ(got.find("consortium_updated"), std::string::npos) << got;
  ::close(fd);

  // The stream is unsubscribed once the client has gone (noticed at the next write).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = s.Do("POST", "/__e2e/events?tenant=" + tenant + "&type=ping", {}, "").body == R"({"subscribers":0})";
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
}

INSTANTIATE_TEST_SUITE_P(Backends, EventsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(EventsE2EHook, PublishingHookNeedsTestModeAndItsVariable) {
  BackendServer plain("sqlite", {}, {{"NQDB_E2E_EVENTS", "1"}});
  ASSERT_TRUE(plain.ready()) << plain.process().Stderr();
  EXPECT_EQ(plain.Do("POST", "/__e2e/events?tenant=00000000-0000-0000-0000-000000000001", {}, "").status, 403)
      << "the CSRF check refuses it first, and no route answers behind it";
  BackendServer test_only("sqlite", {"--test"});
  ASSERT_TRUE(test_only.ready()) << test_only.process().Stderr();
  // No route answers: the request falls through to the front end (or the not-found answer without one).
  EXPECT_EQ(test_only.Do("POST", "/__e2e/events?tenant=00000000-0000-0000-0000-000000000001", {}, "")
                .body.find("subscribers"),
            std::string::npos);
}

}  // namespace
}  // namespace nq::e2e
