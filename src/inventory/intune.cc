/*
 * Pulls managed devices and the apps detected on them from Graph and reduces them to inventory
 * assets. FetchInventory reads the device list, then the app list, then one device list per named
 * app, and joins the two sides on the device id. Each list goes through AllPages, which gets a
 * bearer token from Authenticate and follows next links until there is none or the page limit is
 * met. Token and expiry stay in the Client, so the lists of one pull share a sign-in while it is
 * fresh. A failed device list ends the pull; failures on the app side become warnings.
 */
#include "inventory/intune.h"

#include "core/form.h"
#include "core/strings.h"
#include "core/url.h"
#include "inventory/outbound.h"

#include <fmt/format.h>

#include <map>

namespace nq::intune {
namespace {

using nlohmann::json;
using strings::Lower;
using strings::Trim;

// 64 << 20 is 67,108,864 bytes. The cap is handed to each single request, so it bounds one page
// and not a whole list.
constexpr size_t kAnswerCap = size_t{64} << 20;
// Counted per list: the devices, the apps and the device list of each app get 200 pages apiece.
constexpr int kMaxPages = 200;


// Paths are appended with their own leading "/", so a base such as "host/v1.0//" is first cut to
// "host/v1.0".
std::string Strip(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The origin of the Graph base: scheme and host.
std::string Origin(const std::string& base) {
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return base;
  // Searching from scheme + 3 steps over the slashes of "://" itself, so the first "/" found
  // starts the path.
  size_t path = base.find('/', scheme + 3);
  return path == std::string::npos ? base : base.substr(0, path);
}

Result<std::string> Authenticate(const Context& ctx, Client& c) {
  const Time now = Time::Now();
  // The 60 seconds, given in nanoseconds, are a margin: a token with 61 seconds left is used
  // again, one with 59 is replaced, so a request does not start with a token about to lapse.
  if (!c.token.empty() && now.Add(int64_t{60} * 1000000000) < c.expires) return c.token;
  net::Request r;
  r.method = "POST";
  r.url = fmt::format("{}/{}/oauth2/v2.0/token", Strip(c.LoginBase), url::PathEscape(c.TenantID));
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // The scope takes the origin alone: with a base of scheme, host and "/v1.0", the version is
  // dropped and "/.default" follows the host.
  r.body = url::EncodeForm({{"client_id", c.ClientID},
                            {"client_secret", c.ClientSecret},
                            {"grant_type", "client_credentials"},
                            {"scope", Origin(Strip(c.GraphBase)) + "/.default"}});
  r.timeout = c.Timeout;
  auto a = inventory::Fetch(ctx, *c.HTTP, std::move(r), kAnswerCap);
  if (!a.ok()) return Wrap(a.error(), "requesting a Graph token: ");
  auto j = inventory::DecodeJson(a->body);
  if (!j.ok() || !j->is_object()) {
    return Wrap(j.ok() ? NewError("json: the answer is not an object") : j.error(), "decoding the token response: ");
  }
  // Looked at before the token and without regard to the HTTP status, so the service's own reason
  // for a refusal reaches the caller.
  if (std::string err = inventory::TextOf(*j, "error"); !err.empty()) {
    return Errorf(ErrorKind::kUnavailable, "Entra rejected the client credentials: {}: {}", err,
                  inventory::TextOf(*j, "error_description"));
  }
  if (std::string tok = inventory::TextOf(*j, "access_token"); !tok.empty()) {
    // Without a whole-number "expires_in" this stays 0: the token is still returned for this call,
    // but counts as expired at the next one, which signs in again.
    int64_t secs = 0;
    if (auto e = j->find("expires_in"); e != j->end() && e->is_number_integer()) secs = e->get<int64_t>();
    c.token = tok;
    c.expires = Time::Now().Add(secs * 1000000000);
    return tok;
  }
  return Errorf(ErrorKind::kUnavailable, "Entra returned no access token (HTTP {})", inventory::StatusLine(a->status));
}

struct Pages {
  std::vector<json> records;
  bool truncated = false;
};

// Returns the records of all pages in order. An error on a later page discards the records already
// gathered; only the page limit hands back a partial list, marked as truncated.
Result<Pages> AllPages(const Context& ctx, Client& c, const std::string& path) {
  auto token = Authenticate(ctx, c);
  if (!token.ok()) return token.error();
  Pages out;
  std::string next = Strip(c.GraphBase) + path;
  int pages = 0;
  while (!next.empty()) {
    // Tested before a request is made, so a list of exactly 200 pages ends normally and only a
    // link to page 201 sets the mark.
    if (pages == kMaxPages) {
      out.truncated = true;
      return out;
    }
    net::Request r;
    r.url = next;
    r.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    r.timeout = c.Timeout;
    auto a = inventory::Fetch(ctx, *c.HTTP, std::move(r), kAnswerCap);
    if (!a.ok()) return Wrap(a.error(), fmt::format("Graph request {}: ", path));
    if (a->status == 403) {
      return Errorf(ErrorKind::kUnavailable,
                    "Graph returned 403 for {} — the app registration most likely lacks "
                    "DeviceManagementManagedDevices.Read.All with admin consent granted",
                    path);
    }
    if (a->status != 200) return Errorf(ErrorKind::kUnavailable, "Graph {}: {}", path, inventory::StatusLine(a->status));
    auto j = inventory::DecodeJson(a->body);
    // A missing or null "value" passes as a page without records, whose next link is still
    // followed. Any other non-array is an error.
    if (j.ok() && (!j->is_object() || (j->contains("value") && !(*j)["value"].is_array() && !(*j)["value"].is_null()))) {
      j = NewError("json: value is not an array");
    }
    if (!j.ok()) return Wrap(j.error(), fmt::format("decoding {}: ", path));
    ++pages;
    if (j->contains("value") && (*j)["value"].is_array()) {
      for (auto& v : (*j)["value"]) out.records.push_back(std::move(v));
    }
    // The link replaces the whole URL; `path` serves only the first request and the error texts.
    next = inventory::TextOf(*j, "@odata.nextLink");
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> SplitDeviceName(std::string_view name) {
  std::string n = Lower(Trim(name));
  // Starting at index 1 keeps the host part from being empty: ".pc.corp" gives ".pc" and "corp".
  size_t dot = n.find('.', 1);
  if (n.empty() || dot == std::string::npos) return {n, ""};
  return {n.substr(0, dot), n.substr(dot + 1)};
}

Time ParseGraphTime(std::string_view s) {
  auto t = Time::ParseRFC3339(Trim(s));
  // Import reads the zero time as "not given" and puts the current time in its place.
  return t.ok() ? t->UTC() : Time();
}

Result<Inventory> FetchInventory(const Context& ctx, Client& c) {
  Inventory out;
  auto devices = AllPages(ctx, c, "/deviceManagement/managedDevices");
  if (!devices.ok()) return devices.error();
  if (devices->truncated) out.warnings.push_back(fmt::format("device list truncated at {} pages", kMaxPages));
  // Keyed by device id and not by name, so two devices of the same name keep separate software
  // lists.
  std::map<std::string, std::vector<inventory::Product>> software;
  auto apps = AllPages(ctx, c, "/deviceManagement/detectedApps");
  if (!apps.ok()) {
    out.warnings.push_back("detectedApps unavailable, importing devices without software: " + apps.error().Message());
  } else {
    if (apps->truncated) out.warnings.push_back(fmt::format("detected app list truncated at {} pages", kMaxPages));
    for (const json& app : apps->records) {
      inventory::Product p;
      p.Name = std::string(Trim(inventory::TextOf(app, "displayName")));
      p.Vendor = std::string(Trim(inventory::TextOf(app, "publisher")));
      p.Version = std::string(Trim(inventory::TextOf(app, "version")));
      p.ProductType = "application";
      // Skipped before the per-app request is spent; Import would pass over a nameless product
      // anyway.
      if (p.Name.empty()) continue;
      auto on = AllPages(ctx, c, "/deviceManagement/detectedApps/" + url::PathEscape(inventory::TextOf(app, "id")) + "/managedDevices");
      if (!on.ok()) {
        out.warnings.push_back(fmt::format("devices for app {}: {}", Quote(inventory::TextOf(app, "displayName")), on.error().Message()));
        continue;
      }
      for (const json& d : on->records) software[inventory::TextOf(d, "id")].push_back(p);
    }
  }
  for (const json& d : devices->records) {
    inventory::Asset a;
    std::tie(a.Hostname, a.Domain) = SplitDeviceName(inventory::TextOf(d, "deviceName"));
    // The inner trims clean each part, the outer one removes the joining space when a part is
    // empty: "Windows" without a version stays "Windows".
    a.OS = std::string(Trim(std::string(Trim(inventory::TextOf(d, "operatingSystem"))) + " " + std::string(Trim(inventory::TextOf(d, "osVersion")))));
    a.LastSeen = ParseGraphTime(inventory::TextOf(d, "lastSyncDateTime"));
    if (auto it = software.find(inventory::TextOf(d, "id")); it != software.end()) a.Products = it->second;
    out.assets.push_back(std::move(a));
  }
  return out;
}

}  // namespace nq::intune
