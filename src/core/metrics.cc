/*
 * Collects per-request histograms and a counter of follow-up failures in memory and prints them as
 * exposition text on demand. ObserveRequest feeds three process-wide histograms; Observe finds or
 * creates the series for the label values and adds to the calling thread's stripe without holding
 * the lock. Exposition is the reading side: Write adds up the stripes and turns per-bucket counts
 * into cumulative ones. Nothing here removes a series, which is why both sides may use a pointer
 * to one after releasing the map's lock. Follow-up failures are kept apart, in a small sorted list
 * under its own mutex.
 */
#include "core/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

namespace nq::metrics {

// A series' counts and sum, in stripes that threads take by their index:
// every request observes the same few series, and one set of counters for
// all threads was a cache line they all wrote (a tenth of a small answer's
// time at a few hundred connections). The exposition adds the stripes up.
struct HistogramVec::Series {
  // Mine takes the top four bits of a hash, so its index runs from 0 to 15; more stripes than 16
  // would need more bits there.
  static constexpr size_t kStripes = 16;
  // The alignment puts the stripes' sums on different cache lines.
  struct alignas(64) Stripe {
    std::unique_ptr<std::atomic<uint64_t>[]> counts;  // per bucket, last is +Inf; not cumulative
    std::atomic<double> sum{0};
  };
  explicit Series(std::vector<std::string> values, size_t nbuckets) : label_values(std::move(values)) {
    // One counter more than there are bounds, for values above the last: 11 bounds give 12
    // counters, all starting at zero.
    for (Stripe& st : stripes) st.counts = std::make_unique<std::atomic<uint64_t>[]>(nbuckets + 1);
  }
  // The index is worked out once per thread and is the same in each series. Two threads can land
  // on one stripe, so updates must stay atomic.
  static Stripe& Mine(Series& s) {
    // The thread's id, mixed (ids are stack addresses, alike in their low bits).
    thread_local const size_t index =
        static_cast<size_t>((std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull) >> 60) %
        kStripes;
    return s.stripes[index];
  }
  // Stripes are read one after another while others may be counting, so the total can miss
  // observations made during the loop; a later read includes them.
  uint64_t Count(size_t bucket) const {
    uint64_t n = 0;
    for (const Stripe& st : stripes) n += st.counts[bucket].load(std::memory_order_relaxed);
    return n;
  }
  double Sum() const {
    double v = 0;
    for (const Stripe& st : stripes) v += st.sum.load(std::memory_order_relaxed);
    return v;
  }
  std::vector<std::string> label_values;
  Stripe stripes[kStripes];
};

namespace {

// Quotes are escaped for label values, which stand between quotes, and left alone in help text.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string SeriesKey(const std::vector<std::string_view>& values) {
  std::string key;
  for (auto v : values) {
    key += v;
    // The byte ends each value and cannot occur in valid UTF-8, so {ab, c} and {a, bc} get
    // different keys.
    key += '\xff';
  }
  return key;
}

}  // namespace

// Shortest text that reads back as the same number, in scientific form for exponents below -4 or
// from 6 up: 0.005 and 250000 stay plain, 1234567 becomes 1.234567e+06.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  *r.ptr = '\0';
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // atoi needs the terminator written above, since to_chars adds none. It reads the part after the
  // e: +06 gives 6.
  int exp = std::atoi(sci.data() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return std::string(sci);
  // Overwrites the buffer that sci looks into, so sci must not be used after this.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Buckets must be in ascending order, because Observe searches them by bisection. Labels are
// printed by name through a list of indexes: route, method, status gives 1, 0, 2, that is method,
// route, status.
HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      buckets_(std::move(buckets)) {
  sorted_label_order_.resize(label_names_.size());
  std::iota(sorted_label_order_.begin(), sorted_label_order_.end(), 0);
  std::sort(sorted_label_order_.begin(), sorted_label_order_.end(),
            [this](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
}

// Defined here because destroying the map's series needs the complete Series type.
HistogramVec::~HistogramVec() = default;

// Values must come in the order of the constructor's label names and be as many, since Write picks
// them by those positions.
void HistogramVec::Observe(const std::vector<std::string_view>& label_values, double v) {
  std::string key = SeriesKey(label_values);
  Series* s = nullptr;
  {
    // The usual case, a known series, takes just the shared lock, so requests do not hold each
    // other up here.
    nq::ReaderLock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) s = it->second.get();
  }
  if (!s) {
    nq::WriterLock lock(mu_);
    auto& slot = series_[key];
    // Another thread may have created the series between the two locks; replacing it would lose
    // its counts.
    if (!slot) {
      slot = std::make_unique<Series>(std::vector<std::string>(label_values.begin(), label_values.end()),
                                      buckets_.size());
    }
    s = slot.get();
  }
  // First bound not below v, so bounds are inclusive: with the default ones 0.005 falls in bucket
  // 0, 0.007 in bucket 1, and 12 in bucket 11, the one for +Inf.
  size_t i = static_cast<size_t>(std::lower_bound(buckets_.begin(), buckets_.end(), v) - buckets_.begin());
  Series::Stripe& mine = Series::Mine(*s);
  mine.counts[i].fetch_add(1, std::memory_order_relaxed);
  mine.sum.fetch_add(v, std::memory_order_relaxed);
}

void HistogramVec::Write(std::string& out) const {
  out += "# HELP " + name_ + " ";
  AppendEscaped(out, help_, false);
  out += "\n# TYPE " + name_ + " histogram\n";
  std::vector<const Series*> all;
  {
    // Held just to collect the pointers; sorting and formatting run without it and do not delay
    // new series.
    nq::ReaderLock lock(mu_);
    for (const auto& [k, s] : series_) all.push_back(s.get());
  }
  auto sorted_values = [this](const Series* s) {
    std::vector<std::string_view> v;
    for (size_t i : sorted_label_order_) v.push_back(s->label_values[i]);
    return v;
  };
  // Ordered by label values as printed, so the output does not depend on the map's order.
  std::sort(all.begin(), all.end(),
            [&](const Series* a, const Series* b) { return sorted_values(a) < sorted_values(b); });
  for (const Series* s : all) {
    std::string labels;
    for (size_t i : sorted_label_order_) {
      if (!labels.empty()) labels += ',';
      labels += label_names_[i] + "=\"";
      AppendEscaped(labels, s->label_values[i], true);
      labels += '"';
    }
    std::string sep = labels.empty() ? "" : ",";
    uint64_t cumulative = 0;
    // Runs one past the last bound to reach the +Inf counter. Stored counts 2, 1, 0 come out as 2,
    // 3, 3.
    for (size_t b = 0; b <= buckets_.size(); ++b) {
      cumulative += s->Count(b);
      std::string le = b < buckets_.size() ? FormatValue(buckets_[b]) : "+Inf";
      out += name_ + "_bucket{" + labels + sep + "le=\"" + le + "\"} " +
             FormatValue(static_cast<double>(cumulative)) + "\n";
    }
    std::string braces = labels.empty() ? "" : "{" + labels + "}";
    out += name_ + "_sum" + braces + " " + FormatValue(s->Sum()) + "\n";
    // Reuses the running total, so it equals the +Inf bucket just printed; counting again could
    // give more if requests arrived meanwhile.
    out += name_ + "_count" + braces + " " + FormatValue(static_cast<double>(cumulative)) + "\n";
  }
}

// Folds codes into five classes, which keeps the number of series small. Values below 200, zero
// included, count as 1xx.
std::string_view StatusText(int status) {
  if (status >= 500) return "5xx";
  if (status >= 400) return "4xx";
  if (status >= 300) return "3xx";
  if (status >= 200) return "2xx";
  return "1xx";
}

namespace {

// Upper bounds in seconds; +Inf is not listed because Write adds it.
const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

HistogramVec& RequestDuration() {
  static HistogramVec h("nq_http_request_duration_seconds",
                        "HTTP request latency in seconds, by templated route, method and status.",
                        {"route", "method", "status"}, kDefaultBuckets);
  return h;
}
HistogramVec& DBQueries() {
  static HistogramVec h("nq_http_db_queries_per_request",
                        "Database operations (queries plus mutations) per HTTP request, by route and method.",
                        {"route", "method"}, {1, 2, 5, 10, 20, 50, 100, 200, 500});
  return h;
}
HistogramVec& DBDuration() {
  static HistogramVec h("nq_http_db_duration_seconds",
                        "Aggregate database time per request in seconds, by route and method.",
                        {"route", "method"}, kDefaultBuckets);
  return h;
}

double Seconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // Whole seconds and the remainder are converted apart, so a large count of nanoseconds is not
  // rounded before the division: 1500000000 gives 1 + 0.5.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The follow-up failures by step, few and fixed by the code that counts them.
struct FollowUpCounts {
  nq::Mutex mu;
  std::vector<std::pair<std::string, uint64_t>> by_step GUARDED_BY(mu);  // sorted by step
};
FollowUpCounts& FollowUps() {
  static FollowUpCounts c;
  return c;
}

void WriteFollowUps(std::string& out) {
  auto& c = FollowUps();
  nq::MutexLock lock(c.mu);
  // The family does not appear at all until a first failure is counted.
  if (c.by_step.empty()) return;
  out += "# HELP nq_followup_failures_total Failed work after a committed change (events, audit rows, ledger "
         "appends), by step.\n# TYPE nq_followup_failures_total counter\n";
  for (const auto& [step, n] : c.by_step) {
    out += "nq_followup_failures_total{step=\"";
    AppendEscaped(out, step, true);
    out += "\"} " + FormatValue(static_cast<double>(n)) + "\n";
  }
}

}  // namespace

void CountFollowUpFailure(std::string_view step) {
  auto& c = FollowUps();
  nq::MutexLock lock(c.mu);
  auto it = std::lower_bound(c.by_step.begin(), c.by_step.end(), step,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // Inserting at the lower bound keeps the list sorted, as the next search and the printed order
  // need. A new step starts at 0 and is raised to 1 below.
  if (it == c.by_step.end() || it->first != step) it = c.by_step.insert(it, {std::string(step), 0});
  ++it->second;
}

uint64_t FollowUpFailures(std::string_view step) {
  auto& c = FollowUps();
  nq::MutexLock lock(c.mu);
  for (const auto& [k, n] : c.by_step) {
    if (k == step) return n;
  }
  // A step that has not failed yet has no entry and reads as zero.
  return 0;
}

void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::nanoseconds duration, int64_t db_ops,
                    std::chrono::nanoseconds db_time) {
  // Requests without a route share one label value.
  if (route.empty()) route = "unmatched";
  // The views need to live just for the call, since Observe copies them when it creates a series.
  RequestDuration().Observe({route, method, StatusText(status)}, Seconds(duration));
  DBQueries().Observe({route, method}, static_cast<double>(db_ops));
  DBDuration().Observe({route, method}, Seconds(db_time));
}

std::string Exposition() {
  std::string out;
  // Families in name order: nq_followup..., nq_http_db_duration..., nq_http_db_queries..., nq_http_request...,
  // process_...
  WriteFollowUps(out);
  // Each family is read on its own, so requests finishing during the output may show in a later
  // family and not in an earlier one.
  DBDuration().Write(out);
  DBQueries().Write(out);
  RequestDuration().Write(out);
  WriteProcessMetrics(out);
  return out;
}

// Writes a family with a single unlabelled sample. Name and help go out unescaped, so help must
// hold no line feed or backslash.
void WriteFamily(std::string& out, const char* name, const char* type, const char* help, double v) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
         FormatValue(v) + "\n";
}

}  // namespace nq::metrics
