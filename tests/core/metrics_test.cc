/*
 * Checks metric formatting and exposition, per-request query statistics and the slow-query log.
 * Observations go in as plain calls and come back as exposition text, counters or captured JSON
 * lines. Metric series, the slow-query threshold and the logger are shared by the whole process,
 * so tests use unique labels or put settings back. Query statistics belong to a context instead:
 * attaching yields a record, and work recorded under that context adds to it.
 */
#include "core/metrics.h"
#include "core/reqstats.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <thread>

namespace nq {
namespace {

// Values keep up to six significant digits and otherwise switch to exponent form, as printf's %g
// does: 123456 stays whole, 1e6 becomes 1e+06, and 0.0001 is still written out while 0.00001 is
// not.
TEST(Metrics, ValueFormsAndStatusClasses) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},       {1, "1"},          {0.005, "0.005"}, {2.5, "2.5"},
               {123456, "123456"}, {1e6, "1e+06"}, {0.00001, "1e-05"}, {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(metrics::FormatValue(c.v), c.text);
  EXPECT_EQ(metrics::StatusText(101), "1xx");
  EXPECT_EQ(metrics::StatusText(204), "2xx");
  EXPECT_EQ(metrics::StatusText(302), "3xx");
  EXPECT_EQ(metrics::StatusText(404), "4xx");
  EXPECT_EQ(metrics::StatusText(503), "5xx");
}

TEST(Metrics, ObserveRequestFeedsThreeFamilies) {
  using std::chrono::milliseconds;
  // Series are process-wide: unique routes keep repeated runs apart.
  const std::string route = "/api/v1/feedback/:id/" + Uuid::New().String();
  // An empty route is reported as "unmatched", a label other runs share, so here the method has to
  // be the unique part.
  const std::string method = "M" + Uuid::New().String().substr(0, 8);
  // 30 ms lies between the bounds 0.025 and 0.05. Buckets are cumulative, so the first must read 0
  // and the second 1.
  metrics::ObserveRequest(route, "GET", 503, milliseconds(30), 0, milliseconds(0));
  // Three queries are above the bound 2 and below 5; 7 ms is summed in seconds, as 0.007.
  metrics::ObserveRequest("", method, 404, milliseconds(2), 3, milliseconds(7));
  std::string text = metrics::Exposition();
  auto has = [&](const std::string& s) { return text.find(s) != std::string::npos; };
  const std::string get = "method=\"GET\",route=\"" + route + "\"";
  const std::string unmatched = "method=\"" + method + "\",route=\"unmatched\"";
  EXPECT_TRUE(has("# TYPE nq_http_request_duration_seconds histogram\n"));
  EXPECT_TRUE(has("# HELP nq_http_request_duration_seconds HTTP request latency in seconds, by templated route, method and status.\n"));
  EXPECT_TRUE(has("nq_http_request_duration_seconds_bucket{" + get + ",status=\"5xx\",le=\"0.025\"} 0\n"));
  EXPECT_TRUE(has("nq_http_request_duration_seconds_bucket{" + get + ",status=\"5xx\",le=\"0.05\"} 1\n"));
  EXPECT_TRUE(has("nq_http_request_duration_seconds_count{" + get + ",status=\"5xx\"} 1\n"));
  // No database work: 0 falls into every bucket, the lowest being 1.
  EXPECT_TRUE(has("nq_http_db_queries_per_request_bucket{" + get + ",le=\"1\"} 1\n"));
  EXPECT_TRUE(has("nq_http_db_duration_seconds_sum{" + get + "} 0\n"));
  EXPECT_TRUE(has("nq_http_request_duration_seconds_bucket{" + unmatched + ",status=\"4xx\",le=\"+Inf\"} 1\n"));
  EXPECT_TRUE(has("nq_http_db_queries_per_request_bucket{" + unmatched + ",le=\"2\"} 0\n"));
  EXPECT_TRUE(has("nq_http_db_queries_per_request_bucket{" + unmatched + ",le=\"5\"} 1\n"));
  EXPECT_TRUE(has("nq_http_db_duration_seconds_sum{" + unmatched + "} 0.007\n"));
  EXPECT_TRUE(has("\nprocess_open_fds "));
  EXPECT_LT(text.find("nq_http_db_duration_seconds"), text.find("nq_http_db_queries_per_request"));
  EXPECT_LT(text.find("nq_http_db_queries_per_request"), text.find("nq_http_request_duration_seconds"));
}

TEST(Metrics, ConcurrentObservationsAllCounted) {
  // Observe takes its values in this declared order, b then a, while the output lists a first.
  metrics::HistogramVec h("t", "help", {"b", "a"}, {1, 2});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&h, t] {
      // Four threads use x and four use y, so each series gets 4 * 1000 = 4000 observations. 1.5
      // misses the bucket of 1, and the sum 4000 * 1.5 = 6000 is exact in binary whatever the
      // order of additions.
      for (int i = 0; i < 1000; ++i) h.Observe({t % 2 ? "x" : "y", "q\"\n"}, 1.5);
    });
  }
  for (auto& t : ts) t.join();
  std::string out;
  h.Write(out);
  EXPECT_NE(out.find("t_count{a=\"q\\\"\\n\",b=\"x\"} 4000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_bucket{a=\"q\\\"\\n\",b=\"y\",le=\"1\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_sum{a=\"q\\\"\\n\",b=\"y\"} 6000\n"), std::string::npos) << out;
}

TEST(ReqStats, CountsAndSlowestUnderConcurrency) {
  auto [ctx, stats] = reqstats::Attach(Context::Background());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // The init-capture gives each thread its own copy of the context; the copies still lead to one
    // record.
    ts.emplace_back([ctx = ctx, t] {
      for (int i = 1; i <= 100; ++i) {
        // Every fourth call is a mutation: 25 per thread, 100 in total, leaving 300 queries.
        reqstats::RecordQuery(ctx, std::chrono::nanoseconds(i * 10 + t), i % 4 == 0);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stats->Queries(), 300);
  EXPECT_EQ(stats->Mutations(), 100);
  EXPECT_EQ(stats->Ops(), 400);
  // The slowest call is i = 100 in thread 3: 100 * 10 + 3. For the total, each thread adds 10 *
  // 5050 = 50500 plus 100 times its own number.
  EXPECT_EQ(stats->Slowest().count(), 1003);
  EXPECT_EQ(stats->Total().count(), 4 * 50500 + 100 * (0 + 1 + 2 + 3));
  // Work under another context is not counted, and finding no record is fine.
  reqstats::RecordQuery(Context::Background(), std::chrono::seconds(1));
  EXPECT_EQ(reqstats::FromContext(Context::Background()), nullptr);
  EXPECT_EQ(reqstats::FromContext(ctx), stats.get());
}

}  // namespace
}  // namespace nq

#include "core/logger.h"
#include "core/querytiming.h"

#include <nlohmann/json.hpp>

namespace nq {
namespace {

TEST(QueryTiming, CountsAndWarnsAtTheThreshold) {
  using std::chrono::milliseconds;
  // Unset, non-numeric, zero, negative and partly numeric settings fall back to 500 ms; "12x" is
  // not read as 12.
  struct Case {
    const char* env;
    int64_t ms;
  } thresholds[] = {{nullptr, 500}, {"250", 250}, {"word", 500}, {"0", 500}, {"-3", 500}, {"12x", 500}};
  for (const auto& c : thresholds) EXPECT_EQ(querytiming::ThresholdFrom(c.env), milliseconds(c.ms)) << c.ms;

  std::vector<std::string> lines;
  (void)logger::Init(logger::Options{false, "info", [&lines](std::string_view l) { lines.emplace_back(l); }});
  querytiming::SetThreshold(milliseconds(250));
  auto [ctx, stats] = reqstats::Attach(Context::Background());
  querytiming::RecordQuery(ctx, "GraphNode", milliseconds(10));   // debug: filtered at info
  querytiming::RecordQuery(ctx, "GraphNode", milliseconds(250));  // at the threshold: warns
  querytiming::RecordMutation(ctx, "Cluster", "OpUpdateOne", milliseconds(300));
  querytiming::RecordQuery(Context::Background(), "Tenant", milliseconds(1));  // not a request: not counted
  // The 10 ms query never reached the log but still counts: log level and threshold do not affect
  // the statistics.
  EXPECT_EQ(stats->Queries(), 2);
  EXPECT_EQ(stats->Mutations(), 1);
  EXPECT_EQ(stats->Slowest(), milliseconds(300));
  ASSERT_EQ(lines.size(), 2u);
  auto q = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(q["level"], "warn");
  EXPECT_EQ(q["entity"], "GraphNode");
  EXPECT_EQ(q["duration"], 0.25);
  EXPECT_EQ(q["slow_query"], true);
  EXPECT_FALSE(q.contains("request_id"));
  auto m = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(m["op"], "OpUpdateOne");
  EXPECT_EQ(m["slow_mutation"], true);
  // Both settings outlive the test, and the capturing sink refers to the local vector, so they are
  // replaced before it goes away.
  querytiming::SetThreshold(milliseconds(500));
  (void)logger::Init(logger::Options{false, "", [](std::string_view) {}});
}

}  // namespace
}  // namespace nq
