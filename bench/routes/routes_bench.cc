// Dispatch over 400 registered routes: the first and the last route of the
// list, through the compiled route table and through the ordered scan it
// replaced (linear_scan.h), plus whole requests through the App's chain.
//
//   build/bench/routes/routes_bench
#include "http/app.h"
#include "http/app_impl.h"
#include "http/exchange.h"
#include "http/route_table.h"
#include "linear_scan.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <functional>

namespace nq::bench {
namespace {

constexpr int kRoutes = 400;

Error Pass(http::Ctx& c) { return c.Next(); }
Error Answer(http::Ctx& c) { return c.SendString("ok"); }

// The shape of the server's table: the root chain, public routes, a guard on
// /api/v1, then the 400 routes.
using AddMiddleware = std::function<void(const std::string& prefix, bool non_blocking)>;
using AddRoute = std::function<void(const std::string& path)>;

void Register(const AddMiddleware& mw, const AddRoute& route) {
  for (int i = 0; i < 10; ++i) mw("/", i < 8);
  mw("/api/v1/contact", true);
  route("/api/v1/version");
  route("/api/v1/bootstrap");
  mw("/api/v1/login", false);
  mw("/api/v1", false);  // authentication
  mw("/api/v1", false);  // audit
  for (int i = 0; i < kRoutes; ++i) route(fmt::format("/api/v1/feature{:03}/items/:id/", i));
  mw("/", false);  // the front end's catch-all
}

std::string PathOf(int i) { return fmt::format("/api/v1/feature{:03}/items/42/", i); }

const http::RouteTable& Table() {
  static http::RouteTable* t = [] {
    auto* table = new http::RouteTable();
    auto mw = [table](const std::string& prefix, bool nb) {
      table->AddMiddleware(prefix, nb ? http::NonBlocking(Pass) : http::Handler(Pass));
    };
    auto route = [table](const std::string& path) { table->AddRoute("GET", path, Answer); };
    Register(mw, route);
    table->Compile();
    return table;
  }();
  return *t;
}

int Which(const benchmark::State& state) { return state.range(0) == 0 ? 0 : kRoutes - 1; }

void BM_DispatchCompiled(benchmark::State& state) {
  const http::RouteTable& t = Table();
  std::string path(http::MatchPath(PathOf(Which(state))));
  http::RoutePlan plan;
  http::Params params;
  for (auto _ : state) {
    t.Plan(plan, "GET", path);
    bool inline_ = t.RunsInline(plan, "GET", path);
    int i;
    while ((i = t.Advance(plan, "GET", path)) >= 0 && t.at(static_cast<std::size_t>(i)).middleware) {
    }
    t.EnterRoute(static_cast<std::size_t>(i), path, params);
    benchmark::DoNotOptimize(inline_);
    benchmark::DoNotOptimize(params.data());
  }
}

void BM_DispatchLinearScan(benchmark::State& state) {
  const http::RouteTable& t = Table();
  std::string path(http::MatchPath(PathOf(Which(state))));
  http::Params params;
  for (auto _ : state) {
    bool inline_ = LinearRunsInline(t, "GET", path);
    std::size_t from = 0;
    int i;
    while ((i = LinearFind(t, from, "GET", path, params)) >= 0 && t.at(static_cast<std::size_t>(i)).middleware) {
      from = static_cast<std::size_t>(i) + 1;
    }
    benchmark::DoNotOptimize(inline_);
    benchmark::DoNotOptimize(params.data());
  }
}

// A whole request through the App's chain (no socket): the request parsed into
// its exchange, the inline decision, every middleware and the route's answer.
void BM_RequestCompiled(benchmark::State& state) {
  static http::App* app = [] {
    auto* a = new http::App();
    auto mw = [a](const std::string& prefix, bool nb) { a->Use(prefix, nb ? http::NonBlocking(Pass) : http::Handler(Pass)); };
    auto route = [a](const std::string& path) { a->Get(path, Answer); };
    Register(mw, route);
    (void)a->Compile();
    return a;
  }();
  std::string target = PathOf(Which(state));
  for (auto _ : state) {
    http::Ctx::Exchange x;
    x.app = app;
    x.routes = &app->impl().routes;
    x.req.method(http::bhttp::verb::get);
    x.req.target(target);
    x.Prepare();
    bool inline_ = x.routes->RunsInline(x.plan, x.method, x.match_path);
    app->impl().RunChain(x);
    benchmark::DoNotOptimize(inline_);
    benchmark::DoNotOptimize(x.body.data());
  }
}

BENCHMARK(BM_DispatchCompiled)->ArgName("last")->Arg(0)->Arg(1);
BENCHMARK(BM_DispatchLinearScan)->ArgName("last")->Arg(0)->Arg(1);
BENCHMARK(BM_RequestCompiled)->ArgName("last")->Arg(0)->Arg(1);

}  // namespace
}  // namespace nq::bench

BENCHMARK_MAIN();
