// libFuzzer target: the watch lists' filter language over arbitrary bytes.
// Parsing never crashes, a failure always has a text, validation agrees with
// the parse, and what parses describes itself and evaluates against a node.
#include "watchlist/expr.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nq::Error valid = nq::watchlist::ValidateExpr(text);
  auto e = nq::watchlist::Parse(text);
  if (!e.ok()) {
    if (e.error().Message().empty() || valid.ok()) std::abort();
    return 0;
  }
  if (!valid.ok() || (*e)->Describe().empty()) std::abort();
  const nlohmann::json props = {{"value", text}, {"indicator_type", "url"}, {"tags", "a,b"}};
  (void)(*e)->Match(nq::watchlist::NodeFields{"red", "nbi", text, &props});
  return 0;
}
