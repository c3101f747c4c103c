// Request metrics in the Prometheus text exposition format, written by hand:
// three histograms by route and method, fed once per request by the
// request-statistics middleware, plus a few standard process metrics.
#pragma once

#include <atomic>
#include "core/mutex.h"
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nq::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A histogram family with fixed label names and buckets; safe for concurrent use.
class HistogramVec {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets);
  ~HistogramVec();
  // `label_values` in the order of the label names.
  void Observe(const std::vector<std::string_view>& label_values, double v);
  // The family as exposition text (HELP, TYPE, then every series sorted by labels).
  void Write(std::string& out) const;
  const std::string& name() const { return name_; }

 private:
  struct Series;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;  // as given
  std::vector<size_t> sorted_label_order_;
  std::vector<double> buckets_;
  mutable nq::SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>> series_ GUARDED_BY(mu_);
};

// "1xx" below 200, "2xx" from 200, "3xx" from 300, "4xx" from 400, "5xx" from 500.
std::string_view StatusText(int status);

// One request: its latency, its database operations and its database time.
// An empty route is labelled "unmatched".
void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::nanoseconds duration, int64_t db_ops,
                    std::chrono::nanoseconds db_time);

// Work that follows a committed change (a signed event, an audit row, a
// ledger append) and failed: counted by `step` in
// nq_followup_failures_total; the change itself stands.
void CountFollowUpFailure(std::string_view step);
// The count so far for `step` (tests).
uint64_t FollowUpFailures(std::string_view step);

// The whole exposition: the three request histograms and the process metrics,
// families in name order.
std::string Exposition();

// A sample value as the exposition writes it: shortest form, exponent for
// magnitudes below 1e-4 or from 1e6 on, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// Appends one family of a single sample without labels: its HELP and TYPE
// lines and the sample.
void WriteFamily(std::string& out, const char* name, const char* type, const char* help, double v);

struct ProcessStats {
  bool ok = false;  // false when /proc could not be read
  double cpu_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_time = 0;  // Unix seconds
  int threads = 0;
  int open_fds = 0;
  double max_fds = 0;
};
ProcessStats ReadProcessStats();

// Appends the process metrics (CPU time, memory, file descriptors, start time).
void WriteProcessMetrics(std::string& out);

}  // namespace nq::metrics
