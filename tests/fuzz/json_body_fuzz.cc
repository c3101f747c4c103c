// libFuzzer target: the strict JSON body decoder over arbitrary bytes. It must
// never crash, whatever the nesting, and what it accepts stays within the depth
// limit.
#include "core/json.h"
#include "core/reqbody.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Inner {
  std::optional<int64_t> n;
  std::vector<std::string> tags;
};
NQ_BODY_FIELDS(Inner, n, tags)

struct Target {
  std::string a;
  std::optional<int> b;
  std::vector<Inner> items;
  std::map<std::string, nlohmann::json> extra;
  nlohmann::json any;
};
NQ_BODY_FIELDS(Target, a, b, items, extra, any)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Target t;
  (void)nq::reqbody::DecodeBody("application/json", body, t, true);
  auto parsed = nq::reqbody::ParseSingleValue(body);
  if (parsed.ok() && nq::JsonDepthExceededAt(body) != std::string_view::npos) std::abort();
  if (parsed.ok()) (void)nq::DumpJson(nlohmann::json(*parsed));
  return 0;
}
