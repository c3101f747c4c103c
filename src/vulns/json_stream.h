// A JSON document read as it arrives, chunk by chunk, keeping one element
// at a time: each element of the array under one key of the top-level object
// is built as a value of its own and handed over once it is complete; of the
// rest only the top-level scalars are kept. The NVD and KEV documents are
// read this way, so memory follows the largest element, not the document.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nq::vulnfeed {

class ElementStream {
 public:
  // The longest text (a key or a string value) the reader accepts.
  static constexpr size_t kMaxText = size_t{16} << 20;

  ElementStream(std::string array_key, std::function<void(nlohmann::json&&)> on_element);
  ~ElementStream();
  ElementStream(const ElementStream&) = delete;
  ElementStream& operator=(const ElementStream&) = delete;

  // False once the text is no JSON (see error()); later chunks are ignored.
  bool Write(std::string_view chunk);
  // The text has ended; false when it is not one complete JSON value.
  bool Finish();
  // Why the text was refused; empty while it is not.
  const std::string& error() const;

  // Whether the document's value is an object (known once it has begun).
  bool RootIsObject() const;
  // A scalar member of the top-level object (the last one of that key);
  // null when there is none.
  const nlohmann::json& Top(const std::string& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nq::vulnfeed
