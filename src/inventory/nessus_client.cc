/*
 * Reads scan results from a Nessus server in two independent ways: FetchScan builds assets from
 * JSON answers, and ExportScan has the server prepare a report and downloads it into a spool.
 * FetchScan reads the scan record, then each host through HostAsset, which makes a further request
 * for each finding it needs. Requests go through Do, apart from the download, which streams its
 * body and so builds its own. TextAt, IntAt and ListAt read members, taking absent or null as
 * empty and a wrong type as an error. A failure on one plug-in or one host becomes a warning,
 * while an unreadable scan record ends the read.
 */
#include "core/json.h"
#include "core/jsonwrite.h"
#include "core/strings.h"
#include "inventory/nessus.h"
#include "inventory/outbound.h"
#include "inventory/wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

namespace nq::nessus {
namespace {

using nlohmann::json;
using strings::Trim;
using strings::Upper;

// 67,108,864 bytes for a single JSON answer. The report download is held to the larger
// kMaxExportBytes instead.
constexpr size_t kAnswerCap = size_t{64} << 20;

struct Reply {
  int status = 0;
  std::string body;
};

// One request to the server; a status of 400 or more is an error.
Result<Reply> Do(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                 const std::string* body = nullptr) {
  net::Request r;
  r.method = method;
  r.url = c.BaseURL + path;
  r.headers = {{"X-ApiKeys", fmt::format("accessKey={}; secretKey={}", c.AccessKey, c.SecretKey)},
               {"Accept", "application/json"}};
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *body;
  }
  r.timeout = c.Timeout;
  r.address_guard = c.Guard;
  r.insecure_skip_verify = c.InsecureSkipVerify;
  auto a = inventory::Fetch(ctx, *c.HTTP, std::move(r), kAnswerCap);
  if (!a.ok()) return a.error();
  // A cut answer is refused before its status is looked at or its text decoded, since JSON that
  // stops midway cannot be read.
  if (a->cut) return Errorf(ErrorKind::kUnavailable, "nessus {} {}: answer exceeds {} MiB", method, path, kAnswerCap >> 20);
  if (a->status >= 400) {
    const std::string hint = a->status == 401 ? " (check the access/secret key pair belongs to a current Nessus user)" : "";
    std::string_view text(a->body);
    // Only the first 512 bytes of the server's text go into the message, which keeps a long error
    // page out of the warnings.
    text = text.substr(0, 512);
    return Errorf(ErrorKind::kUnavailable, "nessus {} {}: {}{}: {}", method, path, inventory::StatusLine(a->status),
                  hint, Trim(text));
  }
  return Reply{a->status, std::move(a->body)};
}

// `what` prefixes decoding errors only; errors from Do are passed on unchanged.
Result<json> DoJSON(const Context& ctx, const Client& c, const std::string& path, const std::string& what) {
  auto r = Do(ctx, c, "GET", path);
  if (!r.ok()) return r.error();
  auto j = inventory::DecodeJson(r->body);
  if (!j.ok()) return Wrap(j.error(), what + ": ");
  return j;
}

// A member of the wrong type makes the record undecodable, as a strict
// reader of the fixed records would.
Error TypeError(const std::string& key, const char* want) {
  return Errorf(ErrorKind::kUnavailable, "json: {} is not {}", key, want);
}
// An absent member, a null and an `o` that is no object all give "", so callers cannot tell them
// apart. {"status": null} reads as "", {"status": 5} is an error.
Result<std::string> TextAt(const json& o, const char* key) {
  if (!o.is_object()) return std::string();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return TypeError(key, "a string");
  return it->get<std::string>();
}
Result<int64_t> IntAt(const json& o, const char* key) {
  if (!o.is_object()) return int64_t{0};
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return int64_t{0};
  // A number written with a fraction, such as 7.0, is held as floating point and is refused here.
  if (!it->is_number_integer()) return TypeError(key, "an integer");
  return it->get<int64_t>();
}
// The pointer is never null: it leads into `o`, or to a shared empty array when there is nothing
// to list. `o` must therefore outlive its use.
Result<const json*> ListAt(const json& o, const char* key) {
  static const json kEmpty = json::array();
  if (!o.is_object()) return &kEmpty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return TypeError(key, "an array");
  return &*it;
}

// Texts as they are, numbers in their shortest plain decimal form, booleans;
// null, lists and objects are left out.
std::map<std::string, std::string> StringMap(const json& info) {
  std::map<std::string, std::string> out;
  if (!info.is_object()) return out;
  for (const auto& [k, v] : info.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_boolean()) {
      out[k] = v.get<bool>() ? "true" : "false";
    } else if (v.is_number_integer()) {
      // Unsigned values are read as such, because one of 2^63 or more would come out negative as
      // int64_t.
      out[k] = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    } else if (v.is_number_float()) {
      std::string t;
      jsonwrite::AppendFloat(t, v.get<double>());
      out[k] = std::move(t);
    }
  }
  return out;
}

// The values of the plug-in's "cve" reference: a list of texts or one text.
Result<std::vector<std::string>> PluginCVEs(const json& detail) {
  std::vector<std::string> out;
  // Stays null if any level on the way down is absent or of another type; the plug-in then simply
  // has no CVEs, which is not an error.
  const json* refs = nullptr;
  if (detail.is_object()) {
    auto p = detail.find("info");
    if (p != detail.end() && p->is_object()) {
      auto d = p->find("plugindescription");
      if (d != p->end() && d->is_object()) {
        auto a = d->find("pluginattributes");
        if (a != d->end() && a->is_object()) {
          auto ri = a->find("ref_information");
          if (ri != a->end() && ri->is_object()) {
            auto ref = ri->find("ref");
            if (ref != ri->end() && ref->is_array()) refs = &*ref;
          }
        }
      }
    }
  }
  if (!refs) return out;
  for (const json& r : *refs) {
    auto name = TextAt(r, "name");
    if (!name.ok()) return name.error();
    // TextAt gives "" for an entry that is not an object, so whatever passes this test is an
    // object with a name.
    if (!strings::EqualFold(*name, "cve")) continue;
    const json* value = nullptr;
    if (auto v = r.find("values"); v != r.end() && v->is_object()) {
      if (auto vv = v->find("value"); vv != v->end()) value = &*vv;
    }
    // Each path from here on returns, so only the first "cve" reference is read, and a missing or
    // null value ends the search with an empty list.
    if (!value || value->is_null()) return out;
    if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
    if (!value->is_array()) return NewError(ErrorKind::kUnavailable, "value is neither a string nor an array of strings");
    for (const json& s : *value) {
      // A single entry that is not text fails the whole list; the ids gathered before it are
      // dropped.
      if (!s.is_string()) return NewError(ErrorKind::kUnavailable, "value is neither a string nor an array of strings");
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  return out;
}

// Builds one host's asset together with its warnings. An error means the host record itself could
// not be read, and FetchScan then leaves the host out; trouble with a plug-in is only a warning
// here.
Result<std::pair<Asset, std::vector<std::string>>> HostAsset(const Context& ctx, const Client& c, int64_t scan,
                                                             int64_t host, const std::string& listed) {
  auto detail = DoJSON(ctx, c, fmt::format("/scans/{}/hosts/{}", scan, host), fmt::format("decoding host {}", host));
  if (!detail.ok()) return detail.error();
  // A missing "info" becomes null, which passes the check below and yields no properties, so the
  // host keeps the name from the scan's list.
  const json info = detail->is_object() && detail->contains("info") ? (*detail)["info"] : json();
  if (!info.is_null() && !info.is_object()) return Wrap(TypeError("info", "an object"), fmt::format("decoding host {}: ", host));
  auto vulns = ListAt(*detail, "vulnerabilities");
  if (!vulns.ok()) return Wrap(vulns.error(), fmt::format("decoding host {}: ", host));
  std::map<std::string, std::string> props = StringMap(info);
  Asset a;
  std::vector<std::string> warnings;
  // Done before anything else is reported, since the warnings below begin with the host name.
  std::tie(a.Hostname, a.Domain) = SplitHost(props, listed);
  auto get = [&](const char* k) { return props.count(k) ? props[k] : std::string(); };
  // With the timestamp left empty, the time is taken from the date text alone.
  a.LastSeen = ParseNessusTime("", get("host_end"));
  a.OS = get("operating-system");
  if (std::string ip = get("host-ip"); !ip.empty()) a.IPs.push_back(ip);
  // StringMap turns a JSON false into "false", so the flag is recognized as text or as a boolean.
  // A host without the flag gets no warning.
  if (strings::EqualFold(get("credentialed_scan"), "false")) {
    warnings.push_back(a.Hostname +
                       ": scanned WITHOUT credentials — no software inventory or patch assessment is possible for this "
                       "host");
  }
  // Both sets span all plug-ins of the host, so a CVE or product reported by several is kept once.
  std::unordered_set<std::string> cves, keys;
  for (const json& v : **vulns) {
    auto plugin = IntAt(v, "plugin_id");
    auto severity = IntAt(v, "severity");
    if (!plugin.ok() || !severity.ok()) {
      return Wrap(plugin.ok() ? severity.error() : plugin.error(), fmt::format("decoding host {}: ", host));
    }
    const std::string pid = std::to_string(*plugin);
    // These two plug-ins list installed software. They are read even at severity 0, where other
    // findings are passed over without a request.
    const bool enumerates = pid == "20811" || pid == "22869";
    if (*severity <= 0 && !enumerates) continue;
    const std::string what = fmt::format("decoding plugin {}", *plugin);
    auto pd = DoJSON(ctx, c, fmt::format("/scans/{}/hosts/{}/plugins/{}", scan, host, *plugin), what);
    // A failed request is carried into both results, so the single test below covers the request,
    // the CVEs and the outputs. The pd.ok() guards keep the prefix from being added twice, as
    // DoJSON has already set it.
    Result<std::vector<std::string>> ids = pd.ok() ? PluginCVEs(*pd) : Result<std::vector<std::string>>(pd.error());
    if (pd.ok() && !ids.ok()) ids = Wrap(ids.error(), what + ": ");
    // Points into *pd, which has to stay alive until the outputs have been read.
    Result<const json*> outputs = pd.ok() ? ListAt(*pd, "outputs") : Result<const json*>(pd.error());
    if (pd.ok() && !outputs.ok()) outputs = Wrap(outputs.error(), what + ": ");
    // If either part is unreadable, neither is used for this plug-in; the remaining plug-ins are
    // still read.
    if (!ids.ok() || !outputs.ok()) {
      warnings.push_back(fmt::format("{} plugin {}: {}", a.Hostname, *plugin,
                                     (!ids.ok() ? ids.error() : outputs.error()).Message()));
      continue;
    }
    // A software listing at severity 0 adds products but no CVEs.
    if (*severity > 0) {
      for (const auto& raw : *ids) {
        // Normalized before the set is asked, so " cve-1" and "CVE-1" count as one.
        std::string id = Upper(Trim(raw));
        if (!id.empty() && cves.insert(id).second) a.CVEs.push_back(id);
      }
    }
    if (enumerates) {
      for (const json& o : **outputs) {
        auto text = TextAt(o, "plugin_output");
        // An unreadable output is passed over without a warning, and the plug-in's other outputs
        // still count.
        if (!text.ok()) continue;
        for (Product& p : ParseEnumeratedSoftware(pid, *text)) {
          // Uses the same key as Import, so what is dropped here would have become the same node
          // there.
          if (keys.insert(inventory::ProductKey(p)).second) a.Products.push_back(std::move(p));
        }
      }
    }
  }
  // Findings come in the server's order; sorting gives equal sets of CVEs the same list.
  std::sort(a.CVEs.begin(), a.CVEs.end());
  return std::pair{std::move(a), std::move(warnings)};
}

}  // namespace

// Leaves HTTP null and Guard at its default. HTTP has to be set before the first request, because
// it is dereferenced without a test.
Client New(std::string base_url, std::string access_key, std::string secret_key, bool insecure) {
  // Trailing slashes are dropped because every path appended later begins with one.
  Client c;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c.BaseURL = std::move(base_url);
  c.AccessKey = std::move(access_key);
  c.SecretKey = std::move(secret_key);
  c.InsecureSkipVerify = insecure;
  return c;
}

Result<ScanAssets> FetchScan(const Context& ctx, const Client& c, int64_t scan_id) {
  const std::string what = fmt::format("decoding scan {}", scan_id);
  auto detail = DoJSON(ctx, c, fmt::format("/scans/{}", scan_id), what);
  if (!detail.ok()) return detail.error();
  const json info = detail->is_object() && detail->contains("info") ? (*detail)["info"] : json();
  auto status = TextAt(info, "status");
  auto hosts = ListAt(*detail, "hosts");
  if (!status.ok()) return Wrap(status.error(), what + ": ");
  if (!hosts.ok()) return Wrap(hosts.error(), what + ": ");
  ScanAssets out;
  // A scan without a status reads as "" and is warned about too. The hosts are imported in either
  // case.
  if (!strings::EqualFold(*status, "completed")) {
    out.warnings.push_back(fmt::format("scan {} status is {}; results may be partial", scan_id, Quote(*status)));
  }
  for (const json& h : **hosts) {
    auto id = IntAt(h, "host_id");
    auto name = TextAt(h, "hostname");
    // A host entry with a wrong type ends the whole read, unlike a failure while fetching that
    // host's details.
    if (!id.ok() || !name.ok()) return Wrap(!id.ok() ? id.error() : name.error(), what + ": ");
    auto asset = HostAsset(ctx, c, scan_id, *id, *name);
    if (!asset.ok()) {
      // Once the context has ended, each remaining host would fail the same way, so the call stops
      // here and does not return a list of warnings.
      if (Error e = ctx.Err()) return e;
      out.warnings.push_back(fmt::format("host {}: {}", *name, asset.error().Message()));
      continue;
    }
    for (auto& w : asset->second) out.warnings.push_back(std::move(w));
    out.assets.push_back(std::move(asset->first));
  }
  return out;
}

// Three steps that depend on one another: the request yields a file number, the polls wait until
// that file is ready, and only then is it downloaded.
Result<Spool> ExportScan(const Context& ctx, const Client& c, int64_t scan_id) {
  const std::string request = R"({"format":"nessus"})";
  auto asked = Do(ctx, c, "POST", fmt::format("/scans/{}/export", scan_id), &request);
  if (!asked.ok()) return asked.error();
  auto aj = inventory::DecodeJson(asked->body);
  if (!aj.ok()) return Wrap(aj.error(), "decoding export request: ");
  auto file = IntAt(*aj, "file");
  if (!file.ok()) return Wrap(file.error(), "decoding export request: ");
  bool ready = false;
  // At the default pause of 2000 ms, 150 polls wait 300 seconds, the 5m0s of the message below;
  // time spent in the requests comes on top. The first poll is made without waiting.
  for (int i = 0; i < 150 && !ready; ++i) {
    auto st = Do(ctx, c, "GET", fmt::format("/scans/{}/export/{}/status", scan_id, *file));
    if (!st.ok()) return st.error();
    auto sj = inventory::DecodeJson(st->body);
    if (!sj.ok()) return Wrap(sj.error(), "decoding export status: ");
    auto status = TextAt(*sj, "status");
    if (!status.ok()) return Wrap(status.error(), "decoding export status: ");
    if (*status == "ready") {
      ready = true;
      break;
    }
    if (Error e = inventory::SleepFor(ctx, c.PollPause)) return e;
  }
  if (!ready) return Errorf(ErrorKind::kUnavailable, "nessus export for scan {} was not ready after 5m0s", scan_id);
  // The download goes into a spool, cut one byte past the cap.
  net::Request r;
  r.url = c.BaseURL + fmt::format("/scans/{}/export/{}/download", scan_id, *file);
  r.headers = {{"X-ApiKeys", fmt::format("accessKey={}; secretKey={}", c.AccessKey, c.SecretKey)},
               {"Accept", "application/json"}};
  // This request bypasses Do, so timeout, address guard and certificate setting are repeated here.
  // Without them the download would run under other rules than the calls before it.
  r.timeout = c.Timeout;
  r.address_guard = c.Guard;
  r.insecure_skip_verify = c.InsecureSkipVerify;
  Spool spool;
  Error write_err;
  int status = 0;
  bool over = false;
  // Takes the body piece by piece, so the report is not held in memory as one string.
  r.on_body = [&](int s, std::string_view chunk) {
    status = s;
    // The text of an error answer is read but not stored, so it cannot end up in the spool as
    // report data.
    if (s >= 400) return true;
    // Checked before appending, so the spool never grows past 268,435,456 bytes. With 10 bytes of
    // room left, a chunk of 10 fits and one of 11 sets `over`.
    if (spool.size() + chunk.size() > kMaxExportBytes) {
      over = true;
      return false;
    }
    if (Error e = spool.Append(chunk)) {
      write_err = e;
      return false;
    }
    return true;
  };
  // The extra byte tells the two cases apart: cut at exactly the cap, an oversized report would
  // look like one that just fits.
  r.max_response_bytes = kMaxExportBytes + 1;
  auto resp = c.HTTP->Do(ctx, r);
  // The callback's own findings come first, because it stops the transfer in both cases and `resp`
  // may then reflect only the stop and not its cause.
  if (over) return Errorf(ErrorKind::kUnavailable, "nessus export exceeds the {} MiB limit", kMaxExportBytes >> 20);
  if (write_err) return write_err;
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    return Errorf(ErrorKind::kUnavailable, "nessus GET /scans/{}/export/{}/download: {}: ", scan_id, *file,
                  inventory::StatusLine(resp->status));
  }
  (void)status;
  return spool;
}

}  // namespace nq::nessus
