#include "enrichment/classify.h"
#include "enrichment/service.h"
#include "enrichment/sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nq::enrichment {
namespace {

using nlohmann::json;

TEST(ClassifyIOC, Rules) {
  struct Case {
    const char* props;
    const char* kind;
    const char* value;
  } cases[] = {
      {R"({"value":"192.0.2.1"})", "ip", "192.0.2.1"},
      {R"({"value":"  192.0.2.1 "})", "ip", "192.0.2.1"},
      {R"({"value":"::1"})", "ip", "::1"},
      {R"({"value":"cve-2021-12345"})", "cve", "CVE-2021-12345"},
      {R"({"value":"","name":" CVE-2020-0001 "})", "cve", "CVE-2020-0001"},
      {R"({"external_id":"T1059.001"})", "technique", "T1059.001"},
      {R"({"value":"t1059"})", "", ""},
      {R"({"value":"example.com","hash_type":null})", "hash", "example.com"},
      {R"({"value":"x","indicator_type":"IPv6"})", "ip", "x"},
      {R"({"value":"a.example","indicator_type":"email"})", "domain", "a.example"},
      {R"({"value":"a.example","indicator_type":"FQDN"})", "domain", "a.example"},
      {R"({"value":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "hash", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {R"({"value":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "", ""},
      {R"({"value":"a b.example"})", "", ""},
      {R"({"value":"http://192.0.2.1/x"})", "url", "http://192.0.2.1/x"},
      {R"({"value":5})", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    auto [kind, value] = ClassifyIOC(json::parse(c.props));
    EXPECT_EQ(kind, c.kind) << c.props;
    EXPECT_EQ(value, c.value) << c.props;
  }
}

TEST(FlattenProp, Values) {
  struct Case {
    const char* in;
    const char* out;  // JSON of the property, or "" when not written
  } cases[] = {
      {R"("TL")", R"("TL")"},     {"0", "0"},           {"true", "true"},
      {R"(["a","b"])", R"("a, b")"}, {"[1,2]", R"("1, 2")"}, {R"([1.5,true,null,"x"])", R"("1.5, true, <nil>, x")"},
      {"[1e6,2.5e-5]", R"("1e+06, 2.5e-05")"},
      {R"("")", ""},             {"[]", ""},           {"{}", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto got = FlattenProp(json::parse(c.in));
    EXPECT_EQ(got ? got->dump() : "", c.out) << c.in;
  }
}

TEST(AutoVerdict, NeverLowers) {
  auto r = [](bool m, bool s) { return SourceResult{"x", "", m, s, nullptr, {}}; };
  struct Case {
    const char* current;
    std::vector<SourceResult> results;
    std::optional<std::string> want;
  } cases[] = {
      {"unknown", {r(false, true)}, "suspicious"},
      {"", {r(false, true)}, "suspicious"},
      {"suspicious", {r(true, false)}, "malicious"},
      {"malicious", {r(false, true)}, std::nullopt},
      {"suspicious", {r(false, true)}, std::nullopt},
      {"unknown", {r(false, false)}, std::nullopt},
      {"unknown", {r(true, true)}, "malicious"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoVerdict(c.current, c.results), c.want) << c.current;
}

TEST(PluginAdapter, AnswerHandling) {
  SourceSettings settings;
  struct Case {
    const char* body;
    const char* endpoint;
    const char* want;  // result JSON, or "error: " and the text
  } cases[] = {
      {"return {summary = 's', malicious = true, suspicious = true}", "", R"({"source":"t","summary":"s","malicious":true,"suspicious":false,"data":null})"},
      {"return {error = 'service says no', summary = 's'}", "", "error: service says no"},
      {"return {summary = '$ENDPOINT/x', data = {u = '$ENDPOINT/r', l = {'$ENDPOINT'}}}", "http://e.example//",
       R"({"source":"t","summary":"http://e.example/x","malicious":false,"suspicious":false,"data":{"l":["http://e.example"],"u":"http://e.example/r"}})"},
      {"error('boom')", "", "error: plugin \"t\": plugin enrich() failed: plugin:2: boom"},
  };
  for (const auto& c : cases) {
    auto a = NewPluginAdapter("t", {"ip"}, std::string("function enrich(input)\n") + c.body + "\nend", "", c.endpoint,
                              "enrich", settings);
    auto r = a->Enrich(Context::Background(), "192.0.2.1", "ip");
    EXPECT_EQ(r.ok() ? r.value().ToJson().dump() : "error: " + r.error().Message(), c.want) << c.body;
  }
  auto empty = NewPluginAdapter("t", {"ip"}, "", "", "", "enrich", settings);
  EXPECT_EQ(empty->Enrich(Context::Background(), "x", "ip").error().Message(), "loading plugin \"t\": empty plugin source");
  auto other = NewPluginAdapter("t", {"ip"}, "function check() return {summary = 'c'} end", "", "", "check", settings);
  EXPECT_EQ(other->Enrich(Context::Background(), "x", "ip").value().summary, "c");
  EXPECT_TRUE(other->Supports("ip"));
  EXPECT_FALSE(other->Supports("hash"));
}

// Waits until `n` waiters stand in the line of `key`.
void AwaitWaiting(Throttle& t, const std::string& key, size_t n) {
  while (t.Waiting(key) != n) std::this_thread::yield();
}

TEST(Throttle, TenantsTakeTurnsAndAWaiterThatGivesUpLeaves) {
  // Time stands still until the test moves it.
  std::atomic<int64_t> ms{1000000};
  Throttle t(1.0, [&ms] { return Throttle::Clock::time_point(std::chrono::milliseconds(ms.load())); });
  const Uuid a = Uuid::New(), b = Uuid::New(), c = Uuid::New();
  ASSERT_FALSE(t.Wait(Context::Background(), "k", "other", a));  // the first call never waits
  Mutex mu;
  std::vector<std::string> order;
  auto waiter = [&](const Uuid& tenant, const std::string& name) {
    return std::thread([&, tenant, name] {
      Error e = t.Wait(Context::Background(), "k", "other", tenant);
      MutexLock lk(mu);
      order.push_back(e ? "error" : name);
    });
  };
  auto done = [&](size_t n) {
    for (;;) {
      {
        MutexLock lk(mu);
        if (order.size() >= n) return;
      }
      std::this_thread::yield();
    }
  };
  std::thread a2 = waiter(a, "a2");
  AwaitWaiting(t, "k", 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread gives_up([&t, &c, ctx = ctx] { EXPECT_TRUE(t.Wait(ctx, "k", "other", c).Is(Context::Canceled())); });
  AwaitWaiting(t, "k", 2);
  std::thread b1 = waiter(b, "b1");
  AwaitWaiting(t, "k", 3);
  // The one that gives up leaves the line and holds no slot: it was first in
  // turn (its tenant never went), and b goes as soon as the spacing is over.
  cancel();
  gives_up.join();
  AwaitWaiting(t, "k", 2);
  ms += 1999;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    MutexLock lk(mu);
    EXPECT_TRUE(order.empty());  // 2 s have not passed
  }
  ms += 1;
  done(1);
  ms += 2000;
  done(2);
  a2.join();
  b1.join();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2"}));  // b had not had a turn; a had
  EXPECT_EQ(t.Waiting("k"), 0u);
}

TEST(Throttle, Spacing) {
  EXPECT_EQ(Throttle::Spacing("virustotal"), std::chrono::milliseconds(15000));
  EXPECT_EQ(Throttle::Spacing("shodan"), std::chrono::milliseconds(1000));
  EXPECT_EQ(Throttle::Spacing("a tenant's plug-in"), std::chrono::milliseconds(2000));
  const Uuid t = Uuid::New();
  EXPECT_EQ(ThrottleKey("virustotal", t), "virustotal");
  EXPECT_EQ(ThrottleKey("mine", t), t.String() + "/mine");
}

}  // namespace
}  // namespace nq::enrichment
