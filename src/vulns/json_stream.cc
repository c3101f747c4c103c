/*
 * Parses a JSON document chunk by chunk and hands over the elements of one array of the root
 * object as they complete, so the whole array need not be in memory. Write feeds the parser, whose
 * callbacks in Handler build the current element and pass it to on_element; Finish marks the end
 * of input. Scalar members of the root are kept for Top, and other containers are parsed but
 * dropped. The first error sticks: later calls to Write and Finish return false.
 */
#include "vulns/json_stream.h"

#include "core/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace nq::vulnfeed {
namespace {

using boost::json::error_code;
using boost::json::string_view;
using nlohmann::json;

struct Handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = ElementStream::kMaxText;
  static constexpr std::size_t max_key_size = ElementStream::kMaxText;

  Handler(std::string k, std::function<void(json&&)> f) : array_key(std::move(k)), on_element(std::move(f)) {}

  std::string array_key;
  std::function<void(json&&)> on_element;

  // In {"items":[{"a":1}]} the root makes it 1, the array 2 and the element 3, so an element
  // begins at depth 2.
  size_t depth = 0;  // containers open around the value being read
  bool root_object = false;
  bool in_array = false;     // the array under array_key is open
  std::string key;           // the key of the member being read
  json element;              // the element being built
  // The pointers stay valid because new values go into the innermost container alone; if its array
  // reallocates, none of the moved children is open.
  std::vector<json*> open;   // its containers now open, outermost first
  json top = json::object();
  std::string buf;  // a key or a string arriving in parts

  // A value begins directly in the array or inside an element.
  bool InElement() const { return !open.empty() || (in_array && depth == 2); }

  // Where a new value of the element goes.
  json* Place(json&& v) {
    // No open container means the value is the element itself, be it a scalar or the outermost
    // container.
    if (open.empty()) {
      element = std::move(v);
      return &element;
    }
    json* parent = open.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    json& slot = (*parent)[key];
    slot = std::move(v);
    return &slot;
  }
  void Emit() {
    json done = std::move(element);
    // The member is reset before the callback runs, which receives the element by move and owns
    // it.
    element = json();
    on_element(std::move(done));
  }
  void Open(json&& empty) {
    // Tested before depth goes up, since InElement looks at the level the new container starts in.
    if (InElement()) {
      open.push_back(Place(std::move(empty)));
    } else if (depth == 0) {
      root_object = empty.is_object();
    } else if (depth == 1 && root_object && empty.is_array() && key == array_key) {
      in_array = true;
    }
    ++depth;
  }
  void Close() {
    --depth;
    if (!open.empty()) {
      open.pop_back();
      // The element is complete when its outermost container closes; inner ones just leave the
      // stack.
      if (open.empty()) Emit();
    } else if (depth == 1 && in_array) {
      in_array = false;
    }
  }
  bool Scalar(json&& v) {
    if (InElement()) {
      Place(std::move(v));
      if (open.empty()) Emit();
    } else if (depth == 1 && root_object) {
      // A repeated key keeps its last value. Scalars inside skipped containers reach neither
      // branch and are dropped.
      top[key] = std::move(v);
    }
    return true;
  }
  // A text split between chunks arrives as parts followed by a final piece: "ab" and "cd" give
  // "abcd". The buffer must end up empty, or the next key or string would begin with leftovers.
  std::string Joined(string_view s) {
    if (buf.empty()) return std::string(s.data(), s.size());
    buf.append(s.data(), s.size());
    std::string out = std::move(buf);
    buf.clear();
    return out;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    Open(json::array());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    Close();
    return true;
  }
  bool on_object_begin(error_code&) {
    Open(json::object());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Close();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) { return Scalar(json(Joined(s))); }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key = Joined(s);
    return true;
  }
  // Parts can be ignored because the final number callback delivers the complete value.
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, string_view, error_code&) { return Scalar(json(v)); }
  bool on_uint64(std::uint64_t v, string_view, error_code&) { return Scalar(json(v)); }
  bool on_double(double v, string_view, error_code&) { return Scalar(json(v)); }
  bool on_bool(bool v, error_code&) { return Scalar(json(v)); }
  bool on_null(error_code&) { return Scalar(json(nullptr)); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options o;
  o.max_depth = kMaxJsonDepth;
  return o;
}

}  // namespace

struct ElementStream::Impl {
  Impl(std::string array_key, std::function<void(json&&)> on_element)
      : parser(Options(), std::move(array_key), std::move(on_element)) {}

  bool Fail(std::string why) {
    // Keeps the first reason, which is the one error() reports.
    if (error.empty()) error = std::move(why);
    return false;
  }

  boost::json::basic_parser<Handler> parser;
  std::string error;
  size_t offset = 0;  // bytes read so far
};

ElementStream::ElementStream(std::string array_key, std::function<void(json&&)> on_element)
    : impl_(std::make_unique<Impl>(std::move(array_key), std::move(on_element))) {}

ElementStream::~ElementStream() = default;

bool ElementStream::Write(std::string_view chunk) {
  Impl& m = *impl_;
  if (!m.error.empty()) return false;
  while (!chunk.empty()) {
    if (m.parser.done()) {
      // Once the document is complete, whitespace alone may follow. "{} x" fails at byte 3.
      for (char c : chunk) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
          return m.Fail(fmt::format("extra data after the document at byte {}", m.offset));
        }
        ++m.offset;
      }
      return true;
    }
    error_code ec;
    size_t n = 0;
    try {
      // `true` tells the parser more input may follow, so a chunk may end inside a token.
      // Exceptions thrown by on_element also surface here and become the stream's error.
      n = m.parser.write_some(true, chunk.data(), chunk.size(), ec);
    } catch (const std::exception& e) {
      return m.Fail(e.what());
    }
    if (ec) return m.Fail(fmt::format("{} at byte {}", ec.message(), m.offset + n));
    m.offset += n;
    chunk.remove_prefix(n);
  }
  return true;
}

bool ElementStream::Finish() {
  Impl& m = *impl_;
  if (!m.error.empty()) return false;
  if (m.parser.done()) return true;
  error_code ec;
  try {
    // An empty final write with `false` settles what was still open-ended, such as a root number,
    // which more digits could have extended.
    m.parser.write_some(false, nullptr, 0, ec);
  } catch (const std::exception& e) {
    return m.Fail(e.what());
  }
  if (ec) return m.Fail(fmt::format("{} at byte {}", ec.message(), m.offset));
  if (!m.parser.done()) return m.Fail(fmt::format("incomplete JSON at byte {}", m.offset));
  return true;
}

const std::string& ElementStream::error() const { return impl_->error; }

bool ElementStream::RootIsObject() const { return impl_->parser.handler().root_object; }

const json& ElementStream::Top(const std::string& key) const {
  // Static, so the reference returned for a missing key stays valid. A missing key and an explicit
  // null look the same to the caller.
  static const json kNull;
  const json& top = impl_->parser.handler().top;
  auto it = top.find(key);
  return it == top.end() ? kNull : *it;
}

}  // namespace nq::vulnfeed
