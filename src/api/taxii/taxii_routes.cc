/*
 * Answers the TAXII routes and the status list of the organisation page. Each TAXII handler starts
 * with Guard, which yields the caller with its tenant or has already written the refusal, so the
 * handler must then return `refused` and write nothing more. Objects and manifest share Listing,
 * which passes the caller's tenant and clearance to the query. Posted objects go through
 * AddObjectsRoute, whose checks run from permission to size to content before AddObjects is
 * called. RecentStatusList stands apart: it skips Guard and answers in the common JSON and error
 * form.
 */
#include "api/graph/write_permission.h"
#include "api/taxii/taxii_routes.h"

#include "api/caller/request.h"
#include "core/json.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"
#include "obs/client_errors.h"
#include "taxii/collections.h"
#include "taxii/intake.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

namespace nq::taxii {
namespace {

using OJson = nlohmann::ordered_json;

// The largest add-objects body.
constexpr std::size_t kMaxContentLength = 8388608;
// Inclusive: 10000 objects pass, 10001 are answered 413.
constexpr std::size_t kMaxObjects = 10000;
// The one API root: Guard compares the path with it and RootURL builds on it.
constexpr const char* kRoot = "nq";

// The elements may be any JSON value, so AddObjectsRoute checks itself that each is an object.
struct AddObjectsInput {
  std::vector<nlohmann::json> objects;
};
NQ_BODY(AddObjectsInput, NQ_FIELD(objects))

// Answers the encoded body in the TAXII media type.
Error SendTaxii(http::Ctx& c, int status, std::string body) {
  c.Set("Content-Type", kTaxiiMediaType);
  c.Status(status);
  return c.Send(std::move(body));
}

// Encodes the document and answers it in the TAXII media type; an encoding
// failure is the one answer in the common error shape.
template <class Value>
Error Write(http::Ctx& c, int status, const Value& value) {
  std::string body;
  try {
    // The text is complete before SendTaxii sets a status, so a throw here can still become a 500.
    body = DumpJsonAsIs(value);
  } catch (const std::exception& e) {
    return http::Fail(500, "encode failed", NewError(e.what()));
  }
  return SendTaxii(c, status, std::move(body));
}

// `http_status` is a string in the document, so 404 is written as "404".
Error TaxiiError(http::Ctx& c, int status, const std::string& message) {
  OJson j;
  j["title"] = message;
  j["http_status"] = std::to_string(status);
  return Write(c, status, j);
}

// 500 "internal error"; the cause goes to the log as every server error's does.
Error InternalError(http::Ctx& c, const Error& cause) {
  Error e = TaxiiError(c, 500, "internal error");
  // Records the cause only; the client has been given the fixed text, and the returned error is
  // that of writing the answer.
  obs::NoteServerFailure(c, cause);
  return e;
}

// A plain search in the lower-cased header, in which parameters and weights play no part:
// "text/html, Application/JSON;q=0.5" passes, "text/html" alone does not, and an absent header
// accepts everything.
bool Acceptable(const http::Ctx& c) {
  std::string accept(c.Get("Accept"));
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can give.
  std::transform(accept.begin(), accept.end(), accept.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return accept.empty() || accept.find("*/*") != std::string::npos ||
         accept.find("application/taxii+json") != std::string::npos ||
         accept.find("application/json") != std::string::npos;
}

// The caller with its tenant, or nothing once the refusal has been answered
// (`refused` then holds what the handler returns).
std::optional<api::Caller> Guard(http::Ctx& c, Error& refused) {
  // The order decides which refusal wins: 406 for the Accept header, then 401, then 404 for the
  // root.
  if (!Acceptable(c)) {
    refused = TaxiiError(c, 406, "Accept header must allow application/taxii+json;version=2.1");
    return std::nullopt;
  }
  auto who = api::CallerAndTenant(c);
  if (!who) {
    refused = TaxiiError(c, 401, "not authenticated");
    return std::nullopt;
  }
  std::string_view root = c.Param("root");
  // The discovery route has no `:root`, so an empty value passes.
  if (!root.empty() && root != kRoot) {
    refused = TaxiiError(c, 404, "unknown API root");
    return std::nullopt;
  }
  return who;
}

// Splits at commas, trims the pieces and drops empty ones: "indicator, ,malware" gives "indicator"
// and "malware", and an empty text gives an empty list. After the last piece `at` becomes size +
// 1, which ends the loop.
std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view t = strings::Trim(text.substr(at, comma - at));
    if (!t.empty()) out.emplace_back(t);
    at = comma + 1;
  }
  return out;
}

// The whole text must be a number that fits: "20" gives 20 and "-5" gives -5, while "", "20x",
// "+5" and an overflowing value give nothing.
std::optional<int64_t> DecimalInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The filters of the query; false for a bad added_after.
bool ParseFilters(const http::Ctx& c, ObjectQuery& q) {
  q.next = c.Query("next");
  if (std::string after = c.Query("added_after"); !after.empty()) {
    auto t = Time::ParseRFC3339(after);
    if (!t.ok()) return false;
    q.added_after = *t;
  }
  // A limit or confidence that is no number is ignored and leaves the default of ObjectQuery, so
  // "limit=abc" acts like no limit given. Only `added_after` can fail the query.
  if (auto limit = DecimalInt(c.Query("limit"))) q.limit = *limit;
  q.types = SplitCSV(c.Query("match[type]"));
  q.ids = SplitCSV(c.Query("match[id]"));
  if (auto conf = DecimalInt(c.Query("match[confidence]"))) q.min_confidence = *conf;
  return true;
}

std::string Clearance(const api::Caller& who) { return who.user->TLP; }

// Protocol and host are those of the request; the fixed path has to agree with the prefix the
// routes are registered under.
std::string RootURL(const http::Ctx& c) {
  return std::string(c.Protocol()) + "://" + std::string(c.Hostname()) + "/api/v1/taxii2/" + kRoot + "/";
}

Error Discovery(http::Ctx& c) {
  Error refused;
  if (!Guard(c, refused)) return refused;
  const std::string root = RootURL(c);
  OJson j;
  j["title"] = "Norquill TAXII Server";
  j["description"] = "TAXII 2.1 access to NQ detection rules and indicators.";
  j["default"] = root;
  // array() is spelled out so that the single root stays a list of one rather than a bare string.
  j["api_roots"] = OJson::array({root});
  return Write(c, 200, j);
}

Error APIRoot(http::Ctx& c) {
  Error refused;
  if (!Guard(c, refused)) return refused;
  OJson j;
  j["title"] = "Norquill";
  j["description"] = "Detection rules (per engine) and indicators.";
  j["versions"] = OJson::array({kTaxiiMediaType});
  // The same constant that AddObjectsRoute enforces, so the advertised and the real limit cannot
  // drift apart.
  j["max_content_length"] = kMaxContentLength;
  return Write(c, 200, j);
}

Error ListCollections(http::Ctx& c) {
  Error refused;
  if (!Guard(c, refused)) return refused;
  OJson list = OJson::array();
  for (const Collection& col : Collections()) list.push_back(ToJson(col));
  return Write(c, 200, OJson{{"collections", std::move(list)}});
}

Error GetCollection(http::Ctx& c) {
  Error refused;
  if (!Guard(c, refused)) return refused;
  auto col = FindCollection(c.Param("cid"));
  if (!col) return TaxiiError(c, 404, "unknown collection");
  return Write(c, 200, ToJson(*col));
}

// The listing's failure as its answer.
Error ListingFailure(http::Ctx& c, const Error& err) {
  // These two errors are the client's doing; any other becomes a logged 500.
  if (err.Is(ErrCollectionNotFound())) return TaxiiError(c, 404, "unknown collection");
  if (err.Is(ErrMalformedCursor())) return TaxiiError(c, 400, "malformed next cursor");
  return InternalError(c, err);
}

// The query of a listing, or nothing once the refusal has been answered.
std::optional<ObjectQuery> Query(http::Ctx& c, const api::Caller& who, Error& refused) {
  ObjectQuery q;
  if (!ParseFilters(c, q)) {
    refused = TaxiiError(c, 400, "added_after must be RFC3339");
    return std::nullopt;
  }
  // Taken from the caller, never from the query string, so no filter can name another tenant.
  q.tenant_id = who.tenant->ID;
  return q;
}

// The objects or the manifest page of a collection, as `list` builds it.
template <class List>
Error Listing(http::Ctx& c, const Services& s, List list) {
  Error refused;
  auto who = Guard(c, refused);
  if (!who) return refused;
  // Guard and Query fill the same `refused`, each having written its answer already.
  auto q = Query(c, *who, refused);
  if (!q) return refused;
  // The page comes as its text, written as its rows were read.
  auto page = list(c.RequestContext(), *s.db, Clearance(*who), c.Param("cid"), *q);
  if (!page.ok()) return ListingFailure(c, page.error());
  return SendTaxii(c, 200, std::move(*page));
}

// ListObjects and Manifest are passed as `list`, so both must accept the arguments Listing gives.
Error GetObjects(http::Ctx& c, const Services& s) { return Listing(c, s, ListObjects); }

Error GetManifest(http::Ctx& c, const Services& s) { return Listing(c, s, Manifest); }

Error AddObjectsRoute(http::Ctx& c, const Services& s) {
  Error refused;
  auto who = Guard(c, refused);
  if (!who) return refused;
  // Intake writes the tenant's graph, as the graph's own import does.
  if (!graph::rest::ResolveWritePermission(*who->user, c.Locals(accounts::kAPIKeyScopesLocal))) {
    return TaxiiError(c, 403, "write permission required");
  }
  // The body is received only once the caller may write. A 413 raised while receiving is turned
  // into the TAXII form; other errors are returned as they are.
  if (Error e = c.ReceiveBody()) {
    const auto* h = e.As<http::HttpError>();
    if (h && h->Status() == 413) return TaxiiError(c, 413, "request exceeds max_content_length");
    return e;
  }
  // The route admits one byte above the limit, so a body of 8388609 bytes arrives and is refused
  // here, while 8388608 passes.
  if (c.Body().size() > kMaxContentLength) return TaxiiError(c, 413, "request exceeds max_content_length");
  AddObjectsInput in;
  if (Error e = reqbody::Parse(c, in)) return TaxiiError(c, 400, "invalid envelope");
  // An envelope such as {"objects": [1]} parses, since the list takes any JSON value, and is
  // refused here as a whole.
  for (const nlohmann::json& o : in.objects) {
    if (!o.is_object()) return TaxiiError(c, 400, "invalid envelope");
  }
  if (in.objects.empty()) return TaxiiError(c, 400, "envelope has no objects");
  if (in.objects.size() > kMaxObjects) return TaxiiError(c, 413, "envelope exceeds max objects per request");
  // Null for a caller without an API key; AddObjects then gets an empty string.
  const std::string* key = c.Locals(accounts::kAPIKeyIDLocal);
  auto row = AddObjects(c.RequestContext(), *s.db, key ? *key : std::string(), c.Param("cid"), in.objects,
                        who->user->ID, who->tenant->ID, s.graph_followups);
  if (!row.ok()) {
    if (row.error().Is(ErrCollectionNotFound())) return TaxiiError(c, 404, "unknown collection");
    if (row.error().Is(ErrCollectionReadOnly())) return TaxiiError(c, 403, "collection is read-only");
    return InternalError(c, row.error());
  }
  // 202 with the status document of this intake; GetStatusRoute serves such documents later by
  // their id.
  return Write(c, 202, ToJson(StatusResourceFrom(**row)));
}

Error GetStatusRoute(http::Ctx& c, const Services& s) {
  Error refused;
  auto who = Guard(c, refused);
  if (!who) return refused;
  // A malformed id is answered 400 without a query; a well-formed but unknown one gets 404 below.
  auto id = Uuid::Parse(c.Param("sid"));
  if (!id.ok()) return TaxiiError(c, 400, "invalid status id");
  auto st = GetStatus(c.RequestContext(), *s.db, who->tenant->ID, *id);
  if (!st.ok()) {
    if (st.error().Is(ErrStatusNotFound())) return TaxiiError(c, 404, "unknown status");
    return InternalError(c, st.error());
  }
  return Write(c, 200, ToJson(*st));
}

// The tenant's latest add statuses for the organisation page: `limit` (1 to
// 100, default 20) newest first.
Error RecentStatusList(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  int limit = 20;
  if (std::string l = c.Query("limit"); !l.empty()) {
    auto v = DecimalInt(l);
    // Unlike in ParseFilters, a bad limit is refused: "0", "101" and "abc" all get 400. The range
    // check also makes the cast to int lossless.
    if (!v || *v < 1 || *v > 100) return http::Fail(400, "limit must be between 1 and 100");
    limit = static_cast<int>(*v);
  }
  auto rows = RecentStatuses(c.RequestContext(), *s.db, who->tenant->ID, limit);
  if (!rows.ok()) return http::ServerFail("failed to list taxii statuses", rows.error());
  OJson list = OJson::array();
  for (const StatusResource& r : *rows) list.push_back(ToJson(r));
  return api::SendJSON(c, 200, OJson{{"statuses", std::move(list)}});
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  // The bound handlers dereference `s.db` unchecked, so without a database no route is registered
  // at all.
  if (!s.db) return;
  api.Get("/taxii2/", Discovery);
  api.Get("/taxii2/:root/", APIRoot);
  api.Get("/taxii2/:root/collections/", ListCollections);
  api.Get("/taxii2/:root/collections/:cid/", GetCollection);
  api.Get("/taxii2/:root/collections/:cid/objects/", http::Bind(GetObjects, s));
  api.Post("/taxii2/:root/collections/:cid/objects/", http::Bind(AddObjectsRoute, s));
  api.Get("/taxii2/:root/collections/:cid/manifest/", http::Bind(GetManifest, s));
  api.Get("/taxii2/:root/status/:sid/", http::Bind(GetStatusRoute, s));
  api.Get("/taxii/statuses/", http::Bind(RecentStatusList, s));
  // One byte more than the largest body, so that one byte too many is still
  // received and answered in the TAXII form; larger bodies are refused unread.
  api.app().AcceptLargeBody("POST", api.prefix() + "/taxii2/:root/collections/:cid/objects/", kMaxContentLength + 1,
                            http::BodyStore::kMemory, http::BodyLimit::kOwn);
}

}  // namespace nq::taxii
