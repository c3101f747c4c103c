/*
 * Builds handlers for the metrics text and for a process monitor page, plus the helpers that
 * decide whether metrics are on and who may read them. The handlers take their figures when a
 * request arrives, so nothing is cached between calls. LoopbackOnly can wrap another handler to
 * confine it to clients on this host.
 */
#include "api/observability/metrics_routes.h"

#include "core/durationtext.h"
#include "core/metrics.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace nq::obs {

// Metrics are on unless switched off by name: null, empty and unrecognised text all give true. "
// Off " is trimmed and lower-cased to "off" and gives false.
bool MetricsEnabledFrom(const char* value) {
  std::string v = value ? value : "";
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  v.erase(v.begin(), std::find_if_not(v.begin(), v.end(), space));
  // Searching backwards finds the last non-space character; base() points just behind it, so the
  // erase removes the trailing spaces alone. For blank text both ends meet and nothing is erased.
  v.erase(std::find_if_not(v.rbegin(), v.rend(), space).base(), v.end());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool MetricsEnabled(const ServeOptions& o) { return MetricsEnabledFrom(o.env.metrics.c_str()); }

http::Handler MetricsHandler(MetricsWriter more) {
  return [more = std::move(more)](http::Ctx& c) -> Error {
    c.Set("Content-Type", metrics::kContentType);
    std::string out = metrics::Exposition();
    // Runs after the process metrics are in the string, so the writer has to append and leave what
    // is there.
    if (more) more(out);
    return c.Send(std::move(out));
  };
}

// Text that does not parse as an address counts as not loopback.
bool IsLoopbackClient(std::string_view ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

http::Handler LoopbackOnly(http::Handler h) {
  return [h = std::move(h)](http::Ctx& c) -> Error {
    if (!IsLoopbackClient(c.IP())) return c.Next();
    return h(c);
  };
}

// Serves the same snapshot as JSON or as a page that reloads itself after three seconds.
http::Handler MonitorHandler() {
  return [](http::Ctx& c) -> Error {
    metrics::ProcessStats st = metrics::ReadProcessStats();
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The start time is subtracted from seconds since the epoch; when the statistics could not be
    // read, uptime is reported as 0.
    double uptime = st.ok ? now - st.start_time : 0;
    nlohmann::json j = {
        {"pid", static_cast<int64_t>(getpid())},
        {"uptime_seconds", static_cast<int64_t>(uptime)},
        {"cpu_seconds", st.cpu_seconds},
        {"resident_memory_bytes", static_cast<int64_t>(st.resident_bytes)},
        {"virtual_memory_bytes", static_cast<int64_t>(st.virtual_bytes)},
        {"threads", st.threads},
        {"open_fds", st.open_fds},
    };
    // A plain substring test: an Accept header that names application/json anywhere gets JSON,
    // whatever its order or weights.
    if (c.Get("Accept").find("application/json") != std::string_view::npos) return c.JSON(j);
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>nqdb monitor</title>"
        "<meta http-equiv=\"refresh\" content=\"3\"></head><body><h1>nqdb monitor</h1><table>";
    auto row = [&html](std::string_view k, const std::string& v) {
      html += "<tr><th align=\"left\">" + std::string(k) + "</th><td>" + v + "</td></tr>";
    };
    row("PID", std::to_string(getpid()));
    // DurationText is given nanoseconds, so the whole seconds are multiplied by 1,000,000,000.
    row("Uptime", DurationText(static_cast<int64_t>(uptime) * 1000000000LL));
    row("CPU time", metrics::FormatValue(st.cpu_seconds) + " s");
    // Cut down to whole MiB: 50,000,000 bytes show as 47.
    row("Resident memory", std::to_string(static_cast<int64_t>(st.resident_bytes / 1048576)) + " MiB");
    row("Threads", std::to_string(st.threads));
    row("Open files", std::to_string(st.open_fds));
    html += "</table></body></html>";
    c.Set("Content-Type", "text/html; charset=utf-8");
    return c.Send(std::move(html));
  };
}

}  // namespace nq::obs
