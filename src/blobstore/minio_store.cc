// The S3 back end: path-style requests (scheme://endpoint/bucket/key) signed
// with AWS Signature Version 4 by the shared HTTP client. The payload is sent
// unsigned (x-amz-content-sha256 "UNSIGNED-PAYLOAD"), so a 100 MiB object is
// not hashed a second time before it is sent.
#include "blobstore/store.h"

#include "core/form.h"
#include "core/http_client.h"
#include "core/spool.h"

#include <chrono>

namespace nq::blobstore {

namespace {

constexpr size_t kMaxObjectBytes = size_t{1} << 30;

// The <Code> of an S3 error answer; empty when there is none.
std::string ErrorCode(const std::string& body) {
  const size_t open = body.find("<Code>");
  if (open == std::string::npos) return "";
  const size_t from = open + 6;
  const size_t close = body.find("</Code>", from);
  return close == std::string::npos ? "" : body.substr(from, close - from);
}

Error StatusError(const net::Response& r) {
  std::string code = ErrorCode(r.body);
  return Errorf(ErrorKind::kUnavailable, "status {}{}", r.status, code.empty() ? "" : " " + code);
}

}  // namespace

MinIOStore::MinIOStore(const net::HttpClient& http, Config c) : http_(http), c_(std::move(c)) {
  base_ = std::string(c_.tls ? "https://" : "http://") + c_.endpoint + "/" + url::PathEscape(c_.bucket);
}

std::string MinIOStore::ObjectURL(const std::string& key) const {
  // Every byte outside the unreserved set is escaped, "/" included, so the
  // key reaches the store unchanged as one object name.
  return base_ + "/" + url::PathEscape(key);
}

std::string MinIOStore::Describe() const { return "MinIO/S3 (" + c_.endpoint + ", bucket=" + c_.bucket + ")"; }

namespace {

net::Request Signed(const MinIOStore::Config& c, std::string method, std::string url) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.aws_sigv4 = "aws:amz:" + c.region + ":s3";
  r.aws_access_key = c.access_key;
  r.aws_secret_key = c.secret_key;
  r.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
  r.timeout = std::chrono::minutes(10);
  r.max_response_bytes = kMaxObjectBytes;
  return r;
}

}  // namespace

Result<std::unique_ptr<MinIOStore>> NewMinIOStore(const Context& ctx, const net::HttpClient& http,
                                                  MinIOStore::Config c) {
  if (c.endpoint.empty() || c.endpoint.find_first_of("/?#@ ") != std::string::npos) {
    return Errorf("blobstore: minio client: endpoint {} is not host:port", Quote(c.endpoint));
  }
  if (c.bucket.empty()) return NewError("blobstore: minio client: empty bucket name");
  std::unique_ptr<MinIOStore> s(new MinIOStore(http, std::move(c)));
  net::Request head = Signed(s->c_, "HEAD", s->base_);
  head.timeout = std::chrono::seconds(30);
  auto r = http.Do(ctx, head);
  if (!r.ok()) return Wrap(r.error(), "blobstore: bucket check: ");
  if (r->status == 200) return s;
  if (r->status != 404) return Wrap(StatusError(*r), "blobstore: bucket check: ");
  net::Request make = Signed(s->c_, "PUT", s->base_);
  make.timeout = std::chrono::seconds(30);
  auto made = http.Do(ctx, make);
  if (!made.ok()) return Wrap(made.error(), "blobstore: make bucket " + Quote(s->c_.bucket) + ": ");
  if (made->status != 200) return Wrap(StatusError(*made), "blobstore: make bucket " + Quote(s->c_.bucket) + ": ");
  return s;
}

Error MinIOStore::Put(const Context& ctx, const std::string& key, std::string bytes) const {
  const Spool body = Spool::Holding(std::move(bytes));
  net::Request r = Signed(c_, "PUT", ObjectURL(key));
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body_spool = &body;
  auto resp = http_.Do(ctx, r);
  if (!resp.ok()) return Wrap(resp.error(), "blobstore: minio put: ");
  if (resp->status != 200) return Wrap(StatusError(*resp), "blobstore: minio put: ");
  return Error();
}

Result<std::string> MinIOStore::Get(const Context& ctx, const std::string& key) const {
  auto resp = http_.Do(ctx, Signed(c_, "GET", ObjectURL(key)));
  if (!resp.ok()) return Wrap(resp.error(), "blobstore: minio get: ");
  if (resp->status == 404 && ErrorCode(resp->body) == "NoSuchKey") return NotFoundFor(key);
  if (resp->status != 200) return Wrap(StatusError(*resp), "blobstore: minio read: ");
  return std::move(resp->body);
}

Result<bool> MinIOStore::Exists(const Context& ctx, const std::string& key) const {
  // A HEAD answer has no body to name its code: a 404 of the object (the
  // bucket is known to exist) is the missing key.
  auto resp = http_.Do(ctx, Signed(c_, "HEAD", ObjectURL(key)));
  if (!resp.ok()) return Wrap(resp.error(), "blobstore: minio stat: ");
  if (resp->status == 200) return true;
  if (resp->status == 404) return false;
  return Wrap(StatusError(*resp), "blobstore: minio stat: ");
}

Error MinIOStore::Delete(const Context& ctx, const std::string& key) const {
  auto resp = http_.Do(ctx, Signed(c_, "DELETE", ObjectURL(key)));
  if (!resp.ok()) return Wrap(resp.error(), "blobstore: minio delete: ");
  if (resp->status != 204 && resp->status != 200) return Wrap(StatusError(*resp), "blobstore: minio delete: ");
  return Error();
}

}  // namespace nq::blobstore
