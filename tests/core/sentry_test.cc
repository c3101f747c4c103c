// The error-reporting client: DSN parsing, envelopes, the send queue, scopes.
#include "core/sentry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <sstream>

namespace nq::sentry {
namespace {

using namespace std::chrono_literals;

TEST(SentryDsn, Parse) {
  struct Case {
    const char* dsn;
    const char* url;  // empty: refused
    const char* key_or_error;
  } cases[] = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", "abc"},
      {"http://k:secret@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "k"},
      {"https://k@host/a/b/7/", "https://host/a/b/api/7/envelope/", "k"},
      {"https://k@host", "", "DSN must include project ID in path"},
      {"https://k@host/", "", "DSN must include project ID in path"},
      {"https://host/42", "", "DSN must include public key (https://<public-key>@host/42)"},
      {"host/42", "", "DSN must include scheme + host"},
      {"", "", "DSN must include scheme + host"},
      {"http://k@[::1/42", "", "invalid URL: "},
  };
  for (const auto& c : cases) {
    auto d = ParseDsn(c.dsn);
    if (*c.url) {
      ASSERT_TRUE(d.ok()) << c.dsn << ": " << d.error().Message();
      EXPECT_EQ(d->envelope_url, c.url) << c.dsn;
      EXPECT_EQ(d->public_key, c.key_or_error) << c.dsn;
    } else {
      ASSERT_FALSE(d.ok()) << c.dsn;
      EXPECT_EQ(d.error().Message().rfind(c.key_or_error, 0), 0u) << c.dsn << ": " << d.error().Message();
    }
  }
}

TEST(SentryLevel, NamesMapToLevels) {
  EXPECT_EQ(ToLevel("warning"), Level::kWarning);
  EXPECT_EQ(ToLevel("warn"), Level::kInfo);
  EXPECT_EQ(ToLevel("info"), Level::kInfo);
  EXPECT_EQ(ToLevel("debug"), Level::kDebug);
  EXPECT_EQ(ToLevel("error"), Level::kError);
  EXPECT_EQ(ToLevel("fatal"), Level::kFatal);
  EXPECT_EQ(ToLevel("ERROR"), Level::kInfo);
}

// A transport that records each envelope.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> urls;
  HeaderList headers;
  Transport transport() {
    return [this](const Context&, const std::string& url, const HeaderList& h, const std::string& body) {
      std::lock_guard lk(mu);
      urls.push_back(url);
      headers = h;
      bodies.push_back(body);
      return Error();
    };
  }
  // The event payload of envelope i.
  nlohmann::json Event(std::size_t i) {
    std::lock_guard lk(mu);
    std::istringstream in(bodies.at(i));
    std::string head, item, payload;
    std::getline(in, head);
    std::getline(in, item);
    std::getline(in, payload);
    auto it = nlohmann::json::parse(item);
    EXPECT_EQ(it["type"], "event");
    EXPECT_EQ(it["length"], payload.size());
    EXPECT_EQ(nlohmann::json::parse(head)["event_id"], nlohmann::json::parse(payload)["event_id"]);
    return nlohmann::json::parse(payload);
  }
};

Options TestOptions(Recorder& r) {
  Options o;
  o.dsn = "http://pubkey@127.0.0.1:1/3";
  o.environment = "test";
  o.release = "1.2.3";
  o.transport = r.transport();
  return o;
}

TEST(SentryClient, SendsEnvelopesWithScopeOfEachHub) {
  Recorder rec;
  auto client = Client::New(TestOptions(rec)).value();
  Hub base(client);
  Hub req = base.Clone();
  req.SetTag("path", "/x");
  req.SetTag("method", "GET");
  req.SetContext("upstream", R"({"http_status":502})");
  std::string id = req.CaptureError(NewError("boom"));
  EXPECT_EQ(id.size(), 32u);
  base.SetLevel(Level::kWarning);
  base.CaptureMessage("hello");
  ASSERT_TRUE(client->Flush(5s));

  ASSERT_EQ(rec.bodies.size(), 2u);
  EXPECT_EQ(rec.urls[0], "http://127.0.0.1:1/api/3/envelope/");
  bool auth = false;
  for (const auto& [k, v] : rec.headers) {
    if (k == "X-Sentry-Auth") auth = v.find("sentry_key=pubkey") != std::string::npos;
  }
  EXPECT_TRUE(auth);
  auto err = rec.Event(0);
  EXPECT_EQ(err["event_id"], id);
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ(err["tags"]["path"], "/x");
  EXPECT_EQ(err["contexts"]["upstream"]["http_status"], 502);
  EXPECT_EQ(err["environment"], "test");
  EXPECT_EQ(err["release"], "1.2.3");
  auto msg = rec.Event(1);
  EXPECT_EQ(msg["level"], "warning");
  EXPECT_EQ(msg["message"]["formatted"], "hello");
  EXPECT_FALSE(msg.contains("tags"));  // the clone's tags stayed with the clone
}

TEST(SentryClient, FullQueueDropsAndFlushHonoursItsDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sent{0};
  Options o;
  o.dsn = "http://k@127.0.0.1:1/3";
  o.queue_size = 2;
  o.transport = [&](const Context&, const std::string&, const HeaderList&, const std::string&) {
    released.wait();
    ++sent;
    return NewError("upstream down");
  };
  auto client = Client::New(o).value();
  Hub hub(client);
  EXPECT_FALSE(hub.CaptureMessage("1").empty());
  // The first may already be in flight; fill the queue until one is refused.
  int accepted = 1;
  while (!hub.CaptureMessage("more").empty()) ++accepted;
  EXPECT_LE(accepted, 3);
  EXPECT_FALSE(client->Flush(20ms));  // still blocked
  release.set_value();
  EXPECT_TRUE(client->Flush(5s));
  EXPECT_EQ(sent.load(), accepted);
  EXPECT_EQ(client->Dropped(), static_cast<uint64_t>(accepted) + 1);  // refused one, failed sends
}

TEST(SentryClient, CloseAbandonsASendInProgress) {
  Options o;
  o.dsn = "http://k@127.0.0.1:1/3";
  std::atomic<bool> started{false}, cancelled{false};
  o.transport = [&](const Context& ctx, const std::string&, const HeaderList&, const std::string&) {
    started = true;
    for (int i = 0; i < 5000 && !ctx.Done(); ++i) std::this_thread::sleep_for(2ms);
    cancelled = ctx.Done();
    return ctx.Err();
  };
  auto client = Client::New(o).value();
  Hub(client).CaptureMessage("stuck");
  for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(started);
  client->Close();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(Hub(client).CaptureMessage("after close").empty());
}

TEST(SentryProcess, InertWithoutDsnAndLevelsOfCaptureMessage) {
  Close();
  EXPECT_FALSE(Init("", "prod", "1"));
  EXPECT_FALSE(Enabled());
  CaptureMessage("error", "nobody listens");  // no client: nothing
  EXPECT_TRUE(Flush(10ms));
  EXPECT_TRUE(Init("not a dsn", "prod", "1"));
  EXPECT_FALSE(Enabled());

  Recorder rec;
  ASSERT_FALSE(Init(TestOptions(rec)));
  EXPECT_TRUE(Enabled());
  CaptureMessage("warn", "a", {{"plugin", "x"}});
  CaptureMessage("warning", "b");
  ASSERT_TRUE(Flush(5s));
  EXPECT_EQ(rec.Event(0)["level"], "info");
  EXPECT_EQ(rec.Event(0)["tags"]["plugin"], "x");
  EXPECT_EQ(rec.Event(1)["level"], "warning");
  Close();
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace nq::sentry
