/*
 * Downloads the sample that matches a node's hash from an outside service and stores it for the
 * tenant. Pull checks the source name, the node, the hash and the API key before it contacts the
 * service. The chosen fetcher then downloads the file, passing a ZIP through ExtractPasswordZip,
 * and the bytes go to samplestore, followed by an audit entry. PullBest runs Pull over several
 * sources until one succeeds, unless the node already has a sample. Failures of the download or
 * the archive are FetchError values, which IsFetchError tells apart from the fixed input errors.
 */
#include "samples/pull.h"

#include "blobstore/seal.h"
#include "core/form.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/node_sample.h"
#include "data/gen/tenant.h"
#include "data/gen/tenant_enrichment_config.h"
#include "enrichment/settings.h"
#include "feeds/config.h"
#include "graph/audit.h"
#include "samples/winzip_aes.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace nq::samplepull {

namespace {

namespace gn = data::graphnode;

// Applies to each request, so a Triage pull, which makes a search and then a download, can take up
// to twice as long.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// One byte more than the cap: filling this much proves that an entry is too large without
// inflating the rest of it.
constexpr size_t kEntryReadBytes = static_cast<size_t>(samplestore::kMaxSampleBytes) + 1;

Error Fetch(std::string msg) { return Error(std::make_shared<FetchError>(std::move(msg))); }

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}
// MD5, SHA-1 and SHA-256 are 32, 40 and 64 hex digits long; either letter case is accepted.
bool AnyHash(std::string_view s) { return (s.size() == 32 || s.size() == 40 || s.size() == 64) && IsHex(s); }
bool Sha256Hash(std::string_view s) { return s.size() == 64 && IsHex(s); }

// A configuration that cannot be read and a key that is not set both give an empty string, so Pull
// reports either as ErrNoAPIKey. MalwareBazaarKey follows the same rule.
std::string TriageKey(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto cfg = enrichment::GetOrCreate(db, ctx, tenant);
  if (!cfg.ok()) return "";
  return enrichment::MapValue((*cfg)->BundledSecrets, "triage");
}

std::string MalwareBazaarKey(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto row = feeds::Find(ctx, db, tenant);
  if (!row.ok() || !*row) return "";
  return (*row)->MalwarebazaarAPIKey;
}

// Drops trailing slashes because the callers append paths that begin with one; otherwise the URL
// would contain a double slash.
std::string Base(const std::string& url) {
  std::string b = url;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Two bytes only suggest a ZIP; whether the body really is one is settled when ExtractPasswordZip
// opens it.
bool LooksLikeZip(std::string_view body) { return body.size() >= 2 && body.substr(0, 2) == "PK"; }

Result<Fetched> FetchFromTriage(const Context& ctx, const Deps& d, const std::string& key, const std::string& hash) {
  // Relies on Pull having admitted only lengths 32, 40 and 64, since every other length would be
  // labelled sha256 here. A hash of 40 digits is searched as "sha1:" followed by the hash.
  const char* kind = hash.size() == 32 ? "md5" : hash.size() == 40 ? "sha1" : "sha256";
  const std::string auth = "Bearer " + key;
  net::Request search;
  search.url = Base(d.endpoints.triage) + "/api/v0/search?limit=1&query=" +
               url::QueryEscape(std::string(kind) + ":" + hash);
  search.headers = {{"Authorization", auth}};
  search.timeout = kRequestTimeout;
  search.max_response_bytes = kSearchReadBytes;
  search.cut_at_cap = true;
  auto found = d.http.Do(ctx, search);
  if (!found.ok()) return Fetch("Triage search failed: " + found.error().Message());
  if (found->status != 200) return Fetch("Triage search HTTP " + found->status_line);
  std::string id;
  const nlohmann::json j = ParseJsonLimited(found->body, false);
  // Invalid JSON, an empty `data` list and an id that is not a string all leave `id` empty and end
  // as "sample not found".
  if (j.is_object() && j.contains("data") && j["data"].is_array() && !j["data"].empty()) {
    const auto& first = j["data"][0];
    if (first.is_object() && first.contains("id") && first["id"].is_string()) id = first["id"].get<std::string>();
  }
  if (id.empty()) return Fetch("Triage: sample not found");
  net::Request get;
  // The id comes from the response, so it is escaped to remain a single path segment.
  get.url = Base(d.endpoints.triage) + "/api/v0/samples/" + url::PathEscape(id) + "/sample";
  get.headers = {{"Authorization", auth}};
  get.timeout = kRequestTimeout;
  get.max_response_bytes = kDownloadReadBytes;
  get.cut_at_cap = true;
  auto dl = d.http.Do(ctx, get);
  if (!dl.ok()) return Fetch("Triage download failed: " + dl.error().Message());
  if (dl->status != 200) return Fetch("Triage download HTTP " + dl->status_line);
  if (LooksLikeZip(dl->body)) return ExtractPasswordZip(dl->body);
  // A body that is not a ZIP skips the extractor and its size checks, so the cap is applied here.
  // The file is then named after the hash, as no entry name exists.
  if (dl->body.size() > static_cast<size_t>(samplestore::kMaxSampleBytes)) return Fetch("sample exceeds the size cap");
  return Fetched{std::move(dl->body), hash + ".bin"};
}

Result<Fetched> FetchFromMalwareBazaar(const Context& ctx, const Deps& d, const std::string& key,
                                       const std::string& hash) {
  net::Request r;
  r.method = "POST";
  r.url = Base(d.endpoints.malwarebazaar) + "/api/v1/";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Auth-Key", key}};
  r.body = url::EncodeForm({{"query", "get_file"}, {"sha256_hash", hash}});
  r.timeout = kRequestTimeout;
  r.max_response_bytes = kDownloadReadBytes;
  r.cut_at_cap = true;
  auto resp = d.http.Do(ctx, r);
  if (!resp.ok()) return Fetch("MalwareBazaar request failed: " + resp.error().Message());
  // The body decides the outcome, not the HTTP status: a ZIP is taken as the sample, and anything
  // else is read as JSON whose `query_status` becomes the error text, or "unknown" without one.
  if (LooksLikeZip(resp->body)) return ExtractPasswordZip(resp->body);
  std::string status;
  const nlohmann::json j = ParseJsonLimited(resp->body, false);
  if (j.is_object() && j.contains("query_status") && j["query_status"].is_string()) {
    status = j["query_status"].get<std::string>();
  }
  return Fetch("MalwareBazaar: " + (status.empty() ? std::string("unknown") : status));
}

// The archive is only read, so it is discarded rather than closed with zip_close, which is the
// call that writes changes. Discarding also releases the source that the archive owns.
struct ZipFree {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileFree {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// Like the four functions below, it builds its error on the first call and returns the same object
// from then on.
const Error& ErrUnknownSource() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "unknown pull source");
  return e;
}
const Error& ErrNodeNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "node not found in tenant");
  return e;
}
const Error& ErrNoHash() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "node has no md5/sha1/sha256 hash to pull");
  return e;
}
const Error& ErrNeedsSHA256() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "this source needs a sha256 hash");
  return e;
}
const Error& ErrNoAPIKey() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "pull source has no API key configured");
  return e;
}

bool IsFetchError(const Error& e) { return e.As<FetchError>() != nullptr; }

// Surrounding space and letter case are ignored, so " MB " gives "malwarebazaar" and "Hatching"
// gives "triage". An unknown name gives an empty string, which Pull turns into ErrUnknownSource.
std::string Normalize(std::string_view name) {
  const std::string n = strings::Lower(std::string(strings::Trim(name)));
  if (n == "malware_bazaar" || n == "malwarebazaar" || n == "mb") return "malwarebazaar";
  if (n == "triage" || n == "hatching") return "triage";
  return "";
}

bool SourceConfigured(const Context& ctx, const data::Client& db, std::string_view name, const Uuid& tenant) {
  const std::string source = Normalize(name);
  if (source == "triage") return !TriageKey(ctx, db, tenant).empty();
  if (source == "malwarebazaar") return !MalwareBazaarKey(ctx, db, tenant).empty();
  return false;
}

// The names come out in a fixed order, MalwareBazaar first, and PullBest tries its sources in the
// order given.
std::vector<std::string> ConfiguredSources(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  std::vector<std::string> out;
  for (const char* s : {"malwarebazaar", "triage"}) {
    if (SourceConfigured(ctx, db, s, tenant)) out.emplace_back(s);
  }
  return out;
}

// Extracts the first entry only; further entries are ignored. The size is tested on the declared
// value before inflating and again on the bytes actually read. libzip reads straight from
// `archive` without taking ownership, so the buffer must stay valid until the function returns.
Result<Fetched> ExtractPasswordZip(std::string_view archive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) return Fetch("unreadable sample archive");
  std::unique_ptr<zip_t, ZipFree> z(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!z) {
    // The archive takes over the source only when opening succeeds, so on this path it has to be
    // freed by hand.
    zip_source_free(src);
    return Fetch("unreadable sample archive");
  }
  // An archive without entries is refused here, so index 0 exists for the calls below.
  if (zip_get_num_entries(z.get(), 0) < 1) return Fetch("unreadable sample archive");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, 0, &st) != 0) return Fetch("extracting sample: " + std::string(zip_strerror(z.get())));
  // An entry that declares more than the cap is refused before it is inflated.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(samplestore::kMaxSampleBytes)) {
    return Fetch("sample exceeds the size cap");
  }
  // Only encrypted entries are read: the password always applies.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE) {
    return Fetch("extracting sample: entry is not encrypted");
  }
  const std::string password(blobstore::kSampleZipPassword);
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD &&
      (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
       st.encryption_method == ZIP_EM_AES_256)) {
    // libzip checks the CRC that an AE-2 entry leaves out; those are read
    // (and authenticated) on their own.
    if (auto aes = FirstEntryAes(archive); aes && aes->vendor_version == 2) {
      AesRead read = ReadFirstAesEntry(archive, password, static_cast<size_t>(samplestore::kMaxSampleBytes));
      // `at_open` picks the prefix, so failures read the same as those of the libzip path below:
      // "extracting" when the entry cannot be opened, "reading" after that.
      if (!read.error.empty()) return Fetch((read.at_open ? "extracting sample: " : "reading sample: ") + read.error);
      if (read.bytes.size() > static_cast<size_t>(samplestore::kMaxSampleBytes)) {
        return Fetch("sample exceeds the size cap");
      }
      return Fetched{std::move(read.bytes), st.valid & ZIP_STAT_NAME ? st.name : ""};
    }
  }
  // Declared after `z`, so it is destroyed first and the entry is closed before its archive is
  // discarded.
  std::unique_ptr<zip_file_t, ZipFileFree> f(zip_fopen_index_encrypted(z.get(), 0, 0, password.c_str()));
  if (!f) return Fetch("extracting sample: " + std::string(zip_strerror(z.get())));
  Fetched out;
  out.filename = st.valid & ZIP_STAT_NAME ? st.name : "";
  // The declared size is not trusted: reading stops one byte past the cap.
  out.bytes.resize(std::min<size_t>(st.valid & ZIP_STAT_SIZE ? st.size : 0, kEntryReadBytes));
  size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a read of zero bytes would look like
    // the end of the entry. With a declared size of 100 the buffer starts at 100 and grows to
    // 65536; the next read returns 0 and the final resize cuts it back to 100.
    if (have == out.bytes.size()) {
      if (have >= kEntryReadBytes) break;
      out.bytes.resize(std::min(kEntryReadBytes, std::max<size_t>(have * 2, 1 << 16)));
    }
    zip_int64_t n = zip_fread(f.get(), out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) return Fetch("reading sample: " + std::string(zip_file_strerror(f.get())));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.bytes.resize(have);
  if (have > static_cast<size_t>(samplestore::kMaxSampleBytes)) return Fetch("sample exceeds the size cap");
  return out;
}

Result<samplestore::SamplePtr> Pull(const Context& ctx, const Deps& d, std::string_view source_name,
                                    const Uuid& tenant, const Uuid& actor, const Uuid& node_id) {
  const std::string source = Normalize(source_name);
  if (source.empty()) return ErrUnknownSource();
  // The tenant is part of the query, so a node of another tenant gives the same error as one that
  // does not exist.
  auto node = d.db.GraphNode().Query().Where({gn::ID(node_id), gn::Org.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
  if (!node.ok()) return ErrNodeNotFound();
  std::string hash;
  const auto& props = (*node)->Properties;
  if (props.is_object() && props.contains("value") && props["value"].is_string()) hash = props["value"].get<std::string>();
  if (!AnyHash(hash)) return ErrNoHash();
  Result<Fetched> got = Fetched{};
  if (source == "triage") {
    const std::string key = TriageKey(ctx, d.db, tenant);
    if (key.empty()) return ErrNoAPIKey();
    got = FetchFromTriage(ctx, d, key, hash);
  } else {
    // An MD5 or SHA-1 hash passes the general check above, but the MalwareBazaar request sends its
    // hash as `sha256_hash`, so only 64 digits will do.
    if (!Sha256Hash(hash)) return ErrNeedsSHA256();
    const std::string key = MalwareBazaarKey(ctx, d.db, tenant);
    if (key.empty()) return ErrNoAPIKey();
    got = FetchFromMalwareBazaar(ctx, d, key, hash);
  }
  if (!got.ok()) return got.error();
  samplestore::NewSample in{got->filename, "application/octet-stream", source, tenant, actor, node_id};
  auto stored = samplestore::Store(ctx, {d.db, d.blobs}, in, std::move(got->bytes));
  if (!stored.ok()) return stored.error();
  // Written only once the sample is stored, because the entry refers to the new row's ID; a failed
  // pull returns earlier and adds none here.
  graph::WriteAuditLog(d.db, "sample_pull", "NodeSample", actor, tenant, (*stored)->ID, "{}");
  return *stored;
}

Result<Best> PullBest(const Context& ctx, const Deps& d, const std::vector<std::string>& sources, const Uuid& tenant,
                      const Uuid& actor, const Uuid& node) {
  // An existing sample is returned with its recorded source and no download. A listing that fails
  // is not reported; the sources are tried as if the node had no sample.
  auto have = samplestore::ListForNode(ctx, d.db, tenant, node);
  if (have.ok() && !have->empty()) return Best{have->front(), have->front()->Source};
  // This message survives only when `sources` is empty; otherwise the error of the last source
  // tried replaces it, and those of earlier sources are dropped.
  Error last = NewError("no sources to pull from");
  for (const auto& s : sources) {
    auto got = Pull(ctx, d, s, tenant, actor, node);
    if (got.ok()) return Best{*got, Normalize(s)};
    last = got.error();
  }
  return last;
}

}  // namespace nq::samplepull
