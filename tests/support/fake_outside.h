// Stand-ins for the outside services the enrichment scripts call, on one
// loopback port: each service's paths answer a canned body, and a control
// API (in process, or over HTTP under /__control/) sets another status, body
// or delay for a path prefix and lists the requests seen.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace nq::testsupport {

// One part of a multipart/form-data body: a field, or the file with its name.
struct FormPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string bytes;
};

struct SeenRequest {
  std::string method;
  std::string path;  // with the query, as received
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FormPart> parts;  // of a multipart body, in order
  std::string Header(const std::string& name) const;
  const FormPart* Part(const std::string& name) const;
};

class FakeOutside {
 public:
  // Starts on a free loopback port; request bodies up to `body_limit` bytes
  // (larger ones are answered 413).
  explicit FakeOutside(size_t body_limit = 1u << 20);
  ~FakeOutside();
  FakeOutside(const FakeOutside&) = delete;
  FakeOutside& operator=(const FakeOutside&) = delete;

  std::string URL() const;
  // Answers requests whose path (query included) starts with `prefix` with
  // `status` and `body` after `delay_ms`; the latest matching rule wins.
  void Set(const std::string& prefix, int status, const std::string& body, int delay_ms = 0);
  // The next requests whose path starts with `prefix` answer these statuses
  // in turn (with `body`), before the rules take over again.
  void Script(const std::string& prefix, std::vector<int> statuses, const std::string& body = "{}");
  // Requests whose path starts with `prefix` wait until Release() (or Reset).
  void Hold(const std::string& prefix);
  void Release();
  void Reset();  // canned answers only, no requests seen, nothing held
  std::vector<SeenRequest> Requests() const;
  // The requests whose path starts with `prefix`.
  std::vector<SeenRequest> RequestsTo(const std::string& prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nq::testsupport
