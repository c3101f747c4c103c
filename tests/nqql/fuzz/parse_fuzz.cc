// libFuzzer entry: any bytes go through the lexer and the parser. Parsing must
// end with a document or a parse error whose offset lies inside the text (or at
// its end), and must never crash, hang or exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nqql/lexer.h"
#include "nqql/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  nq::nqql::Lexer lx(text);
  lx.tokenize();
  const auto& toks = lx.Tokens();
  if (toks.empty() || toks.back().Kind != nq::nqql::TokenKind::End || toks.back().Offset != size) std::abort();
  size_t last = 0;
  for (const auto& t : toks) {
    if (t.Offset < last || t.Offset > size) std::abort();
    last = t.Offset;
  }

  auto doc = nq::nqql::Parse(text);
  if (!doc.ok()) {
    const auto* pe = doc.error().As<nq::nqql::ParseError>();
    if (pe == nullptr || pe->Offset > size || pe->Msg.empty()) std::abort();
  } else if (doc->Expr == nullptr) {
    std::abort();
  }
  return 0;
}
