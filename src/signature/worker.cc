/*
 * Registers the scoring pass with the scheduler, which then runs it over the tenants through
 * RunAllTenants and sends its report lines to the log.
 */
#include "signature/worker.h"

#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "signature/service.h"

#include <charconv>
#include <chrono>

namespace nq::signature {
namespace {

constexpr auto kPeriod = std::chrono::seconds(300);
constexpr auto kPassDeadline = std::chrono::seconds(600);

// The test-only period (NQDB_E2E_SIGNATURE_TICK_MS, read under --test only).
std::optional<std::chrono::milliseconds> TestPeriod(const Services& s) {
  if (!s.options) return std::nullopt;
  const std::string& v = s.options->test_hooks.signature_tick_ms;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // The whole text must be one positive number: "250" gives 250 ms, while "250ms" stops short of
  // the end and is refused, as are empty, zero, negative and overflowing values. The regular
  // period then stays.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::shared_ptr<scheduler::Scheduler::Handle> StartScoringWorker(const Services& s) {
  if (!s.scheduler || !s.db) return nullptr;
  linelog::Info("[-] signature scoring: starting (per-tenant changed-cluster rescore)");
  scheduler::Worker w;
  w.name = "signature scoring";
  w.period = kPeriod;
  if (auto t = TestPeriod(s)) w.period = *t;
  w.deadline = kPassDeadline;
  // The task captures this pointer, not the Services object, so the client must outlive the
  // registered worker.
  const data::Client* db = s.db;
  return s.scheduler->Add(w, [db](const Context& ctx) {
    RunAllTenants(ctx, *db, [](const std::string& line) { linelog::Info("{}", line); });
  });
}

}  // namespace nq::signature
