// The ledger review: one list of the tamper-evident records that concern a
// tenant (its audit rows, its insight publication events and the signed
// events in the ledgers of the consortia it belongs to), and the ledger proof
// check of any one of them.
//
// Each source is read with a hard cap of 200 records (201 fetched to tell
// truncation). A proof that does not hold is a result, not a failure: only
// the three fixed errors below and the failures of the database or a ledger
// scan are errors.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nq {
struct Services;
}

namespace nq::ledgerreview {

// "audit", "insight" or "consortium".
using Source = std::string;
inline constexpr std::string_view kAudit = "audit";
inline constexpr std::string_view kInsight = "insight";
inline constexpr std::string_view kConsortium = "consortium";
bool ValidSource(std::string_view s);

inline constexpr int kCap = 200;
// A detail longer than this many bytes is cut, and "…" follows it.
inline constexpr size_t kDetailBytes = 160;

struct Record {
  Source source;
  std::string id;
  std::string action;
  std::string resource_type;
  std::string resource_id;
  std::string actor;
  std::string tlp;  // no source fills it
  int64_t tx_id = 0;
  std::string consortium_id;
  Time timestamp;
  std::string detail;
  bool ProofAvailable() const { return tx_id > 0; }
};
nlohmann::ordered_json ToJSON(const Record& r);

struct ListResult {
  std::vector<Record> records;
  std::vector<Source> truncated;  // sources cut at their cap
};
nlohmann::ordered_json ToJSON(const ListResult& r);

struct VerifyResult {
  bool verified = false;
  bool available = false;
  std::string reason;
  int64_t tx_id = 0;
};
nlohmann::ordered_json ToJSON(const VerifyResult& r);

// "ledgerreview: invalid verify request" (invalid input).
const Error& ErrInvalidVerifyRequest();
// "ledgerreview: record not found" (not found).
const Error& ErrRecordNotFound();
// "ledgerreview: not a member of consortium" (forbidden).
const Error& ErrNotMember();

// Every record of the selected source (all three when empty, none for an
// unknown word), newest first; `limit` > 0 keeps that many.
Result<ListResult> List(const Context& ctx, const Services& s, std::string_view source, int limit,
                        const Uuid& tenant);

// The proof check of one record. For "consortium" the proof covers the
// transaction `tx` of the consortium's database and `id` is not consulted.
// Errors other than the three fixed ones never carry their kinds.
Result<VerifyResult> Verify(const Context& ctx, const Services& s, std::string_view source, std::string_view id,
                            std::string_view consortium_id, int64_t tx, const Uuid& tenant);

// The steps, each source on its own.
struct SourceRecords {
  std::vector<Record> records;
  bool truncated = false;
};
Result<SourceRecords> listAudit(const Context& ctx, const Services& s, int cap, const Uuid& tenant);
Result<SourceRecords> listInsight(const Context& ctx, const Services& s, int cap, const Uuid& tenant);
Result<SourceRecords> listConsortium(const Context& ctx, const Services& s, int cap, const Uuid& tenant);
Result<VerifyResult> verifyAudit(const Context& ctx, const Services& s, std::string_view id, const Uuid& tenant);
Result<VerifyResult> verifyInsight(const Context& ctx, const Services& s, std::string_view id, const Uuid& tenant);
Result<VerifyResult> verifyConsortium(const Context& ctx, const Services& s, std::string_view consortium_id,
                                      int64_t tx, const Uuid& tenant);

// The consortia in which the tenant is a joined member (joined, not revoked),
// each once; a pending request to join gives none.
Result<std::vector<Uuid>> MemberConsortia(const Context& ctx, const Services& s, const Uuid& tenant);
Result<bool> isMember(const Context& ctx, const Services& s, const Uuid& tenant, const Uuid& consortium);

// Whether a consortium ledger value is a signed event: it decodes as one and
// carries its signature, sender key, type and event id. Schema publication
// records are not.
bool IsSignedEvent(std::string_view value);

// `text` cut to at most `max` bytes without splitting a UTF-8 character,
// followed by "…" when anything was cut.
std::string CutDetail(std::string_view text, size_t max = kDetailBytes);

}  // namespace nq::ledgerreview
