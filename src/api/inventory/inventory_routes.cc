/*
 * Turns posted JSON, an uploaded .nessus export, a Nessus pull or an Intune pull into one list of
 * assets and imports it within the request. Each handler checks the caller and its input, builds
 * the assets, and hands them with a source name and its warnings to RunImport, which writes
 * through Import and sends the answer. A failed fetch of the scan or of the Intune inventory
 * answers 502, unless the request's own context has ended, whose error is then returned instead.
 */
#include "api/inventory/inventory_routes.h"

#include "api/caller/request.h"
#include "api/graph/write_permission.h"
#include "core/address_guard.h"
#include "core/heap.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "core/strings.h"
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "inventory/intune.h"
#include "inventory/inventory.h"
#include "inventory/nessus.h"
#include "inventory/upload.h"

#include <fmt/format.h>

namespace nq::inventory {

struct ProductInput {
  std::string name, vendor, version, cpe, product_type;
};
NQ_BODY_FIELDS(ProductInput, name, vendor, version, cpe, product_type)

struct AssetInput {
  std::string hostname, domain;
  std::vector<std::string> ips;
  std::string os;
  std::vector<std::string> cves;
  std::vector<ProductInput> products;
};
NQ_BODY_FIELDS(AssetInput, hostname, domain, ips, os, cves, products)

struct AssetsInput {
  std::string source;
  std::vector<AssetInput> assets;
};
NQ_BODY_FIELDS(AssetsInput, source, assets)

struct PullInput {
  std::string url, access_key, secret_key;
  int64_t scan_id = 0;
  bool insecure = false;
};
NQ_BODY_FIELDS(PullInput, url, access_key, secret_key, scan_id, insecure)

struct IntunePullInput {
  std::string tenant_id, client_id, client_secret;
};
NQ_BODY_FIELDS(IntunePullInput, tenant_id, client_id, client_secret)

namespace {

using api::CallerAndTenant;
using api::NoTenantContext;
using api::SendJSON;

// Bounds the report after decoding, at 256 * 1,048,576 = 268,435,456 bytes. The route's own limit
// concerns the body as received, so a 10 MiB coded upload that unpacks to 300 MiB gets past the
// route and is refused with 413 in ImportNessus.
constexpr size_t kMaxReportBytes = size_t{256} << 20;

Target TargetOf(const api::Caller& who, const Services& s) {
  return Target{s.db, s.graph_followups, who.tenant->ID, who.user->ID};
}

// The import of `assets`, its warnings after `warnings`.
Error RunImport(http::Ctx& c, const Services& s, const api::Caller& who, const std::string& source,
                const std::vector<Asset>& assets, std::vector<std::string> warnings) {
  // An empty list never reaches Import: the answer is still 200, with zero systems created and the
  // reason added to the warnings gathered so far.
  if (assets.empty()) {
    warnings.push_back("the scan contained no hosts");
    return SendJSON(c, 200, nlohmann::ordered_json{{"systems_created", 0}, {"warnings", warnings}});
  }
  auto r = Import(c.RequestContext(), TargetOf(who, s), source, assets);
  if (!r.ok()) return http::ServerFail("failed to import the inventory", r.error());
  // Appending to the handler's list and then putting it back in the result keeps the handler's
  // warnings in front: [A] from the handler and [B] from Import give [A, B].
  warnings.insert(warnings.end(), std::make_move_iterator(r->Warnings.begin()),
                  std::make_move_iterator(r->Warnings.end()));
  r->Warnings = std::move(warnings);
  return SendJSON(c, 200, r->ToJson());
}

Error ImportAssets(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  AssetsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (strings::Trim(in.source).empty()) {
    return http::Fail(400, R"(source is required (e.g. "nessus", "intune", "script"))");
  }
  if (in.assets.empty()) return http::Fail(400, "assets must not be empty");
  std::vector<Asset> assets;
  assets.reserve(in.assets.size());
  for (auto& a : in.assets) {
    // Filled by position, so the values must follow the member order of Asset; the empty braces
    // stand for the products, added below. The ips and cves are moved out of the input, which must
    // not be read for them afterwards.
    Asset out{a.hostname, a.domain, std::move(a.ips), a.os, {}, std::move(a.cves), Time()};
    for (auto& p : a.products) {
      out.Products.push_back(Product{p.name, p.vendor, p.version, p.cpe, p.product_type});
    }
    assets.push_back(std::move(out));
  }
  return RunImport(c, s, *who, in.source, assets, {});
}

// Receives, decodes and parses the upload, in that order. An invalid coding or an empty body
// answers 400, a report over the bound 413 and one that Parse finds unprocessable 422; other
// decode or parse errors count as server failures.
Error ImportNessus(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const heap::PromptReturns::Scope heavy = heap::HeavyWork(s.heap_returns);  // ends after what it frees
  if (Error e = c.ReceiveBody()) return e;
  // A coded body is decoded into a spool of its own, the only copy.
  auto decoded = DecodeUpload(c.SpooledBody(), c.Get("Content-Encoding"), kMaxReportBytes);
  if (!decoded.ok()) {
    if (decoded.error().Kind() == ErrorKind::kInvalidInput) return http::Fail(400, decoded.error().Message());
    return http::ServerFail("failed to read the upload", decoded.error());
  }
  const Spool& body = decoded->body();
  if (body.size() == 0) return http::Fail(400, "request body is empty; POST the .nessus export as the body");
  if (decoded->over) return http::Fail(413, fmt::format("export exceeds the {} MiB limit", kMaxReportBytes >> 20));
  auto parsed = nessus::Parse(body);
  if (!parsed.ok()) {
    if (parsed.error().Kind() == ErrorKind::kUnprocessable) return http::Fail(422, parsed.error().Message());
    return http::ServerFail("failed to read the upload", parsed.error());
  }
  // The parsed assets are all the import needs, so the decoded copy is given up before it starts.
  // The body reference came from decoded and must not be read past this point.
  decoded->decoded = Spool();
  return RunImport(c, s, *who, "nessus", *parsed, {});
}

Error PullNessus(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  PullInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.url.empty() || in.access_key.empty() || in.secret_key.empty()) {
    return http::Fail(400, "url, access_key and secret_key are required");
  }
  if (in.scan_id <= 0) return http::Fail(400, "scan_id is required");
  const heap::PromptReturns::Scope heavy = heap::HeavyWork(s.heap_returns);  // ends after what it frees
  nessus::Client client = nessus::New(in.url, in.access_key, in.secret_key, in.insecure);
  client.HTTP = s.http;
  const net::AddressPolicy none;
  client.Guard = net::MakeAddressGuard(s.outbound_policy ? *s.outbound_policy : none);
  const Context& ctx = c.RequestContext();
  auto scan = nessus::FetchScan(ctx, client, in.scan_id);
  if (!scan.ok()) {
    if (Error e = ctx.Err()) return e;
    return http::Fail(502, scan.error().Message());
  }
  std::vector<std::string> warnings = std::move(scan->warnings);
  std::vector<Asset> assets = std::move(scan->assets);
  // The export is an improvement, not a requirement: the read API has already given a list, so a
  // failure here costs a warning and the import goes on.
  auto exported = nessus::ExportScan(ctx, client, in.scan_id);
  if (!exported.ok()) {
    if (Error e = ctx.Err()) return e;
    warnings.push_back(
        "export API unavailable (Nessus Professional/Essentials set scan_api:false); imported via the read API, so "
        "software CPEs are not available for this scan");
  } else {
    auto parsed = nessus::Parse(*exported);
    if (parsed.ok() && !parsed->empty()) {
      warnings.push_back("used the .nessus export (richer: includes resolved CPEs)");
      // Replaces the whole list rather than merging the two. An export that does not parse or
      // holds no hosts leaves the read API's assets in place.
      assets = std::move(*parsed);
    }
  }
  return RunImport(c, s, *who, "nessus", assets, std::move(warnings));
}

Error PullIntune(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  IntunePullInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.tenant_id.empty() || in.client_id.empty() || in.client_secret.empty()) {
    return http::Fail(400,
                      "tenant_id, client_id and client_secret are required (Entra app registration with "
                      "DeviceManagementManagedDevices.Read.All, admin consent granted)");
  }
  intune::Client client;
  client.TenantID = in.tenant_id;
  client.ClientID = in.client_id;
  client.ClientSecret = in.client_secret;
  client.GraphBase = s.options ? s.options->graph_url : "";
  client.LoginBase = s.options ? s.options->entra_url : "";
  client.HTTP = s.http;
  const Context& ctx = c.RequestContext();
  auto inv = intune::FetchInventory(ctx, client);
  if (!inv.ok()) {
    if (Error e = ctx.Err()) return e;
    return http::Fail(502, inv.error().Message());
  }
  // Both notes follow the fetch's own warnings and go out even when no device was found, since
  // RunImport answers an empty list with the warnings it was given.
  inv->warnings.push_back("the Intune adapter has not been validated against a live Entra tenant; please report what you see");
  inv->warnings.push_back(
      "Microsoft Graph publishes no CPE for detected apps, so CVE matches from this source are name-version basis and "
      "low confidence");
  return RunImport(c, s, *who, "intune", inv->assets, std::move(inv->warnings));
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s, vulnfeed::SchemaGate*) {
  if (!s.db || !s.http) return;
  size_t limit = size_t{64} << 20;
  // A positive option replaces the 64 MiB default: 100 gives 104,857,600 bytes. Zero or a negative
  // value keeps the default; cast to size_t, a negative one would become a huge limit.
  if (s.options && s.options->body_limit_mb > 0) limit = static_cast<size_t>(s.options->body_limit_mb) << 20;
  // The large body is declared on the app by full path, hence the prefix, and the path must match
  // the Post below. The spool store goes with the SpooledBody call in ImportNessus.
  api.app().AcceptLargeBody("POST", api.prefix() + "/inventory/import/nessus", limit, http::BodyStore::kSpool);
  const auto writer = [] { return graph::rest::RequireGraphWrite(); };
  api.Post("/inventory/import", writer(), http::Bind(ImportAssets, s));
  api.Post("/inventory/import/nessus", writer(), http::Bind(ImportNessus, s));
  api.Post("/inventory/import/nessus/pull", writer(), http::Bind(PullNessus, s));
  api.Post("/inventory/import/intune", writer(), http::Bind(PullIntune, s));
}

}  // namespace nq::inventory
