/*
 * Generates the deterministic node inputs for the benchmarks and the VALUES placeholders that both
 * raw stores splice into their INSERT text.
 */
#include "node_rows.h"

namespace nq::bench {

const std::vector<std::string>& TypeNames() {
  static const std::vector<std::string> names = {"ipv4", "domain", "url", "file_hash", "email"};
  return names;
}

std::vector<NodeInput> MakeInputs(size_t n, const std::vector<Uuid>& orgs, size_t salt) {
  std::vector<NodeInput> out;
  out.reserve(n);
  const auto& types = TypeNames();
  for (size_t i = 0; i < n; ++i) {
    size_t k = i + salt;
    NodeInput in;
    in.type_name = types[k % types.size()];
    // The org moves on once per five rows: with four orgs, k = 7 gives "url" and orgs[1], and the
    // pairs repeat every 20 rows. `orgs` must not be empty.
    in.org = orgs[(k / types.size()) % orgs.size()];
    in.properties = {{"value", "10." + std::to_string(k / 65536 % 256) + "." + std::to_string(k / 256 % 256) + "." +
                                   std::to_string(k % 256)},
                     {"source", "bench"},
                     {"confidence", static_cast<int>(k % 100)},
                     {"tags", {"c2", "observed"}}};
    out.push_back(std::move(in));
  }
  return out;
}

std::string ValuesList(size_t rows, int columns, bool numbered) {
  std::string s;
  s.reserve(rows * columns * (numbered ? 8 : 3));
  int n = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (r) s += ", ";
    s += '(';
    for (int c = 0; c < columns; ++c) {
      if (c) s += ", ";
      if (numbered) {
        s += '$';
        // Numbering runs on across rows: two rows of two columns give "($1, $2), ($3, $4)".
        s += std::to_string(++n);
      } else {
        s += '?';
      }
    }
    s += ')';
  }
  return s;
}

}  // namespace nq::bench
