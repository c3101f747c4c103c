#include "tavik/providers/chunk_reader.h"

#include <boost/json/basic_parser_impl.hpp>

namespace nq::tavik::providers::chat_completions {

namespace chunk_sax {

using boost::json::error_code;
using boost::json::string_view;

// Where the parser is: one frame per open object or array.
struct Frame {
  bool array = false;
  std::string key;   // the member being read, in an object
  long index = -1;   // the element being read, in an array
};

struct Handler {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Chunk chunk;
  std::vector<Frame> stack;
  std::string buf;  // a string or key arriving in parts
  bool root_object = false;
  bool in_usage = false;
  llm::Usage usage;
  bool in_piece = false;
  ToolPiece piece;

  void Reset() {
    chunk.model.clear();
    chunk.usage.reset();
    chunk.content.clear();
    chunk.tool_pieces.clear();
    chunk.finish_reason.clear();
    stack.clear();
    buf.clear();
    root_object = in_usage = in_piece = false;
  }

  // The key at depth d (1 = a member of the root), or empty.
  const std::string& Key(size_t d) const {
    static const std::string none;
    return d <= stack.size() && !stack[d - 1].array ? stack[d - 1].key : none;
  }
  long Index(size_t d) const { return d <= stack.size() && stack[d - 1].array ? stack[d - 1].index : -1; }
  // Inside choices[0] at depth 3 and below.
  bool InFirstChoice() const { return stack.size() >= 2 && Key(1) == "choices" && Index(2) == 0; }

  void Value() {
    if (!stack.empty() && stack.back().array) ++stack.back().index;
  }
  void Open(bool array) {
    Value();
    stack.push_back(Frame{array, "", -1});
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    Open(true);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_object_begin(error_code&) {
    size_t depth = stack.size();  // depth of the new object, counted from 0
    if (depth == 0) root_object = true;
    if (depth == 1 && Key(1) == "usage") {
      in_usage = true;
      usage = llm::Usage{};
    }
    if (depth == 5 && InFirstChoice() && Key(3) == "delta" && Key(4) == "tool_calls") {
      in_piece = true;
      piece = ToolPiece{};
    }
    Open(false);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    stack.pop_back();
    size_t depth = stack.size();
    if (depth == 1 && in_usage) {
      chunk.usage = usage;
      in_usage = false;
    }
    if (depth == 5 && in_piece) {
      chunk.tool_pieces.push_back(std::move(piece));
      in_piece = false;
    }
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    std::string& key = stack.back().key;
    if (buf.empty()) {
      key.assign(s.data(), s.size());
    } else {
      buf.append(s.data(), s.size());
      key = std::move(buf);
      buf.clear();
    }
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    std::string_view text(s.data(), s.size());
    std::string joined;
    if (!buf.empty()) {
      buf.append(s.data(), s.size());
      joined = std::move(buf);
      buf.clear();
      text = joined;
    }
    Value();
    String(text);
    return true;
  }
  void String(std::string_view text) {
    size_t d = stack.size();
    if (d == 1 && Key(1) == "model") {
      chunk.model.assign(text);
    } else if (d == 3 && InFirstChoice() && Key(3) == "finish_reason") {
      chunk.finish_reason.assign(text);
    } else if (d == 4 && InFirstChoice() && Key(3) == "delta" && Key(4) == "content") {
      chunk.content.assign(text);
    } else if (in_piece && d == 6 && Key(6) == "id") {
      piece.id.assign(text);
    } else if (in_piece && d == 7 && Key(6) == "function") {
      if (Key(7) == "name") piece.name.assign(text);
      if (Key(7) == "arguments") piece.arguments.assign(text);
    }
  }
  void Number(int64_t v) {
    Value();
    size_t d = stack.size();
    if (in_usage && d == 2) {
      const std::string& k = Key(2);
      if (k == "prompt_tokens") usage.prompt_tokens = v;
      if (k == "completion_tokens") usage.completion_tokens = v;
      if (k == "total_tokens") usage.total_tokens = v;
    } else if (in_piece && d == 6 && Key(6) == "index") {
      piece.index = static_cast<long>(v);
    }
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code&) {
    Number(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    Number(static_cast<int64_t>(u));
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    Number(static_cast<int64_t>(d));
    return true;
  }
  bool on_bool(bool, error_code&) {
    Value();
    return true;
  }
  bool on_null(error_code&) {
    Value();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace chunk_sax

struct ChunkReader::Impl {
  boost::json::basic_parser<chunk_sax::Handler> parser{boost::json::parse_options{}};
};

ChunkReader::ChunkReader() : impl_(std::make_unique<Impl>()) {}
ChunkReader::~ChunkReader() = default;

const Chunk* ChunkReader::Read(std::string_view text) {
  auto& p = impl_->parser;
  p.reset();
  p.handler().Reset();
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || n != text.size() || !p.handler().root_object) return nullptr;
  return &p.handler().chunk;
}

}  // namespace nq::tavik::providers::chat_completions
