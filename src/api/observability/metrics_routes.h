// HTTP faces of the metrics: the Prometheus exposition and the process monitor
// page that --test serves at /metrics.
#pragma once

#include "core/serve_options.h"
#include "http/app.h"

#include <functional>
#include <string>

namespace nq::obs {

// Off when NQ_METRICS (read with the options), trimmed and lower-cased, is
// "0", "no", "off" or "false".
bool MetricsEnabled(const ServeOptions& o);
bool MetricsEnabledFrom(const char* value);

// Appends families of a service's own to the exposition.
using MetricsWriter = std::function<void(std::string&)>;

// GET: the exposition text of the process metrics, then what `more` writes.
http::Handler MetricsHandler(MetricsWriter more = {});

// GET: a small page of process statistics (JSON when the client asks for it).
http::Handler MonitorHandler();

// Whether a client address (as the connection reports it) is a loopback one.
bool IsLoopbackClient(std::string_view ip);

// `h` for clients on this host; every other request is passed on as if the
// route were not there. For the metrics served on the application's own port.
http::Handler LoopbackOnly(http::Handler h);

}  // namespace nq::obs
