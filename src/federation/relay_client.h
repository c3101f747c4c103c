// The relay and key-directory calls: send a sealed envelope, fetch the inbox,
// look up a tenant's encryption key. Failures carry one of two sentinels,
// tested with Error::Is through any wrapping: ErrBrokerRejected for a 401 or
// 403 answer, ErrBrokerUnreachable for every other failure of the broker or
// the network (callers retry only the latter).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "federation/brokerauth.h"
#include "federation/crypto.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nq::relay {

const Error& ErrBrokerUnreachable();  // "could not reach broker"
const Error& ErrBrokerRejected();     // "broker rejected this instance's credentials"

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

struct InboxResponse {
  std::vector<Envelope> messages;
  std::map<std::string, MissedConsortium> missed_summary;  // never absent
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
