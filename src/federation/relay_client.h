// The relay and key-directory calls: send a sealed envelope, fetch the inbox,
// look up a tenant's encryption key. Failures carry one of the two broker
// sentinels of core/federation.h, tested with Error::Is through any wrapping:
// federation::ErrBrokerUnauthorized for a 401 or 403 answer,
// federation::ErrBrokerUnreachable for every other failure of the broker or
// the network (callers retry only the latter).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"
#include "core/http_client.h"
#include "federation/brokerauth.h"
#include "federation/crypto.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nq::relay {

inline constexpr std::chrono::seconds kSendTimeout{15};
inline constexpr std::chrono::seconds kInboxTimeout{15};
inline constexpr std::chrono::seconds kLookupTimeout{10};

struct Envelope {
  std::string id;
  std::string sender_tenant_id;
  std::string recipient_tenant_id;
  std::string consortium_id;
  int64_t seq = 0;
  std::string ciphertext;  // standard base64 of the sealed envelope
  int64_t tx_id = 0;
  std::string created_at;
};

struct MissedConsortium {
  int64_t count = 0;
  std::vector<std::string> senders;
  int64_t since_seq = 0;
};

// An envelope of the listing that was not kept: its place in the listing
// (from 0), its id when it could be read, and why.
struct PassedOver {
  size_t index = 0;
  std::string id;
  std::string reason;
};

struct InboxResponse {
  std::vector<Envelope> messages;
  std::map<std::string, MissedConsortium> missed_summary;  // never absent
  std::vector<PassedOver> passed_over;
};

// The inbox listing is read as it streams in, one envelope at a time: an
// envelope above kMaxInboxEntry bytes is passed over (its bytes are dropped
// as they come), so is every envelope once those kept reach kMaxInboxKept;
// the listing without its envelopes may take kMaxInboxRest bytes.
inline constexpr size_t kMaxInboxEntry = size_t{16} << 20;
inline constexpr size_t kMaxInboxKept = size_t{64} << 20;
inline constexpr size_t kMaxInboxRest = size_t{1} << 20;

// The streaming reader of one inbox listing (exposed for its tests).
class InboxReader {
 public:
  // False once the listing cannot be read (Finish says why).
  bool Feed(std::string_view chunk);
  Result<InboxResponse> Finish();
  // Whether reading stopped on a listing that cannot be read.
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  void EndEntry();

  InboxResponse out_;
  Error err_;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
  std::string string_;       // the current string's first bytes
  std::string key_;          // the last string closed in the top object
  bool in_messages_ = false;  // within the array of "messages"
  std::string rest_;         // the listing with each envelope written as {}
  bool in_entry_ = false, entry_dropped_ = false, entry_colon_ = false;
  std::string entry_, entry_key_, entry_id_;
  size_t index_ = 0, kept_ = 0;
};

struct SendResult {
  std::string message_id;
  int64_t tx_id = 0;
};

Result<SendResult> SendEnvelope(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                                const std::string& broker, const std::string& sender, const std::string& recipient,
                                const std::string& consortium, std::string_view sealed);
Result<InboxResponse> FetchInbox(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                                 const std::string& broker, const std::string& tenant);
Result<fedcrypto::Bytes32> GetEncryptionKey(const Context& ctx, const net::HttpClient& http,
                                            const std::string& broker, const std::string& tenant);

// Whether `s` is a UUID in canonical text (8-4-4-4-12 hex digits): the check
// every tenant id from outside passes before it enters a URL or a query.
bool IsUuidText(std::string_view s);

}  // namespace nq::relay
