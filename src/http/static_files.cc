#include "http/app.h"
#include "http/app_impl.h"
#include "http/url.h"

#include <boost/beast/core/string.hpp>

#include <filesystem>

namespace nq::http {

namespace fs = std::filesystem;

namespace {

// The file under `root` that `rel` (a decoded request path below the mount)
// names, or nothing when it is absent or would leave `root`.
std::optional<fs::path> Resolve(const fs::path& root, std::string_view rel, const std::string& index) {
  fs::path p = root;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return std::nullopt;
    p /= std::string(seg);
  }
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) {
    if (index.empty()) return std::nullopt;
    p /= index;
    st = fs::status(p, ec);
    if (ec) return std::nullopt;
  }
  if (!fs::is_regular_file(st)) return std::nullopt;
  // A symbolic link inside the tree must not lead out of it.
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  auto [r, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end()) return std::nullopt;
  return real;
}

// Types a browser runs or renders as a document with the site's rights.
bool IsActiveType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  static constexpr std::string_view kActive[] = {"text/html", "image/svg+xml", "application/xml", "text/xml",
                                                 "text/javascript", "application/javascript",
                                                 "application/xhtml+xml"};
  for (std::string_view a : kActive) {
    if (boost::beast::iequals(type, a)) return true;
  }
  return type.size() > 4 && boost::beast::iequals(type.substr(type.size() - 4), "+xml");
}

}  // namespace

Router& Router::Static(std::string_view path, std::string root, StaticOptions opts) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (base.filename().empty()) base = base.parent_path();  // "dir/" of a directory made later
  std::string mount = NormalizePattern(Join(path));
  auto handler = [base, mount, opts](Ctx& c) -> Error {
    if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
    std::string_view p = c.Path();
    std::string_view rel = mount == "/" ? p : p.substr(std::min(mount.size(), p.size()));
    std::optional<fs::path> file = Resolve(base, PercentDecode(rel), opts.index);
    if (!file) return opts.next_on_missing ? c.Next() : NewHttpError(404, "Not Found");
    if (Error e = c.SendFile(file->string())) return opts.next_on_missing ? c.Next() : e;
    if (!opts.cache_control.empty()) c.Set("Cache-Control", opts.cache_control);
    if (opts.untrusted) {
      c.Set("Content-Security-Policy", "sandbox");
      if (IsActiveType(c.GetRespHeader("Content-Type"))) c.Set("Content-Disposition", "attachment");
    }
    return Error();
  };
  app_->impl().routes.AddMiddleware(mount, Named("static", std::move(handler)));
  return *this;
}

}  // namespace nq::http
