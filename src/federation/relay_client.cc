/*
 * Talks to the broker's relay and key directory and turns failed calls into errors the caller can
 * tell apart. SendEnvelope and GetEncryptionKey read a whole JSON answer, while FetchInbox feeds
 * the body chunk by chunk to an InboxReader. The reader splits the listing in two: the text of one
 * envelope at a time, parsed by EndEntry when its brace closes, and the remainder, parsed by
 * DecodeInbox in Finish. Feed keeps its scan state in members, so a chunk may end anywhere, even
 * inside an escape. Finish has to come last, since it moves the result out.
 */
#include "federation/relay_client.h"

#include "core/json.h"
#include "federation/broker_client.h"
#include "federation/signed_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nq::relay {
namespace {

Error Unreachable(const std::string& what) { return WrapWithText(federation::ErrBrokerUnreachable(), "could not reach broker: " + what); }

// "%w: <what> returned %d" with the sentinel the status calls for.
Error StatusError(int status, const std::string& what) {
  const std::string text = fmt::format("{} returned {}", what, status);
  // A 403 from the relay becomes ErrBrokerUnauthorized, for example, while a 500 becomes
  // ErrBrokerUnreachable and stays open to a retry.
  if (status == 401 || status == 403) {
    return WrapWithText(federation::ErrBrokerUnauthorized(), "broker rejected this instance's credentials: " + text);
  }
  return Unreachable(text);
}

// A field that is missing or of another type reads as empty instead of failing, so one odd field
// does not lose the whole envelope.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Works as Str does, with 0 as the default; a number written as 3.0 is no integer to nlohmann and
// gives 0 too.
int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The listing without its envelopes (each one written as {}).
bool DecodeInbox(const std::string& body, InboxResponse& out) {
  nlohmann::json j = ParseJsonLimited(body, false);
  if (!j.is_object()) return false;
  if (auto m = j.find("messages"); m != j.end() && !m->is_null()) {
    if (!m->is_array()) return false;
    // Feed has already reduced the envelopes to {}, so an entry of another type, such as a bare
    // number, is seen here and fails the listing.
    for (const auto& e : *m) {
      if (!e.is_object()) return false;
    }
  }
  if (auto m = j.find("missed_summary"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) return false;
    for (const auto& [id, v] : m->items()) {
      if (!v.is_object()) return false;
      MissedConsortium mc{Int(v, "count"), {}, Int(v, "since_seq")};
      if (auto s = v.find("senders"); s != v.end() && s->is_array()) {
        for (const auto& x : *s) {
          if (x.is_string()) mc.senders.push_back(x.get<std::string>());
        }
      }
      out.missed_summary.emplace(id, std::move(mc));
    }
  }
  return true;
}

constexpr size_t kMaxCapturedString = 64;  // enough for keys and ids

}  // namespace

// Scans byte by byte, tracking only strings and nesting depth. In {"messages":[{"id":"a"}]} the
// first brace gives depth 1, the bracket after the key "messages" gives 2, and the next brace
// starts an envelope at depth 3. Its bytes go to entry_ until the depth is back at 2, and rest_
// ends up as {"messages":[{}]}. Braces inside strings are not counted, which is why string and
// escape state come before the switch.
bool InboxReader::Feed(std::string_view chunk) {
  if (err_) return false;
  for (char c : chunk) {
    const bool starts_entry = !in_string_ && c == '{' && in_messages_ && depth_ == 2 && !in_entry_;
    if (starts_entry) {
      in_entry_ = true;
      entry_dropped_ = entry_colon_ = false;
      entry_.clear();
      entry_key_.clear();
      entry_id_.clear();
      rest_ += "{}";
    }
    if (in_entry_) {
      // The size is tested before the byte is added, so an envelope of exactly kMaxInboxEntry
      // bytes is kept and one byte more drops it. The scan below still runs for a dropped
      // envelope, to find its end and its id.
      if (!entry_dropped_ && entry_.size() >= kMaxInboxEntry) {
        entry_dropped_ = true;
        entry_.clear();
        entry_.shrink_to_fit();
      }
      if (!entry_dropped_) entry_.push_back(c);
    } else {
      if (rest_.size() >= kMaxInboxRest) {
        err_ = Errorf("the listing without its envelopes is larger than {} bytes", kMaxInboxRest);
        return false;
      }
      rest_.push_back(c);
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        // Keys and string values of the top object both land in key_, but when a '[' follows a
        // colon the last string closed is its key.
        if (depth_ == 1 && !in_entry_) key_ = string_;
        if (in_entry_ && depth_ == 3) {
          if (!entry_colon_) {
            entry_key_ = string_;
          } else {
            if (entry_key_ == "id") entry_id_ = string_;
            entry_colon_ = false;
          }
        }
        continue;
      }
      // The text is captured as written, with escapes undecoded, and cut at kMaxCapturedString. It
      // serves to match keys and to name a passed-over envelope; a kept envelope takes its id from
      // the parsed JSON.
      if (string_.size() < kMaxCapturedString) string_.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        string_.clear();
        break;
      case '{':
      case '[':
        if (depth_ == 1 && c == '[' && key_ == "messages") in_messages_ = true;
        ++depth_;
        break;
      case '}':
      case ']':
        if (--depth_ < 0) {
          err_ = NewError("unbalanced JSON");
          return false;
        }
        if (in_entry_ && depth_ == 2) EndEntry();
        if (in_messages_ && depth_ == 1) in_messages_ = false;
        break;
      case ':':
        if (in_entry_ && depth_ == 3) entry_colon_ = true;
        break;
      case ',':
        if (in_entry_ && depth_ == 3) entry_colon_ = false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Closes one envelope and either keeps it or notes why not. The index advances in both cases, so
// it is the place in the broker's listing and not in messages. The kept total counts JSON text:
// with 60 MiB kept, a 10 MiB envelope is passed over, yet a 3 MiB one after it still fits.
void InboxReader::EndEntry() {
  in_entry_ = false;
  const size_t index = index_++;
  if (entry_dropped_) {
    out_.passed_over.push_back({index, entry_id_, fmt::format("larger than {} bytes", kMaxInboxEntry)});
    return;
  }
  if (kept_ + entry_.size() > kMaxInboxKept) {
    out_.passed_over.push_back({index, entry_id_, fmt::format("the envelopes kept from this listing reach {} bytes", kMaxInboxKept)});
    std::string().swap(entry_);
    return;
  }
  nlohmann::json e = ParseJsonLimited(entry_, false);
  if (!e.is_object()) {
    err_ = NewError("an envelope is no JSON object");
    return;
  }
  kept_ += entry_.size();
  std::string().swap(entry_);
  out_.messages.push_back({Str(e, "id"), Str(e, "sender_tenant_id"), Str(e, "recipient_tenant_id"),
                           Str(e, "consortium_id"), Int(e, "seq"), Str(e, "ciphertext"), Int(e, "tx_id"),
                           Str(e, "created_at")});
}

// A listing cut off early leaves an open string, an open envelope or a depth above 0, and is
// refused here even if every envelope so far was read.
Result<InboxResponse> InboxReader::Finish() {
  if (err_) return err_;
  if (in_entry_ || in_string_ || depth_ != 0 || !DecodeInbox(rest_, out_)) return NewError("invalid JSON");
  return std::move(out_);
}

bool IsUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The groups 8-4-4-4-12 put the dashes at 8, 8+1+4 = 13, 18 and 23. Hex digits of either case
    // pass.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

Result<SendResult> SendEnvelope(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                                const std::string& broker, const std::string& sender, const std::string& recipient,
                                const std::string& consortium, std::string_view sealed) {
  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/relay/send";
  call.body = signedtext::Object({{"ciphertext", fedcrypto::Base64(sealed)},
                                  {"consortium_id", consortium},
                                  {"recipient_tenant_id", recipient},
                                  {"sender_tenant_id", sender}});
  auto resp = federation::BrokerClient(broker, auth, http, kSendTimeout).Signed(ctx, std::move(call));
  // A signing failure is returned as it is: wrapping it as unreachable would invite retries of a
  // fault on this side.
  if (!resp.ok() && resp.error().Is(federation::ErrBrokerSigning())) return resp.error();
  if (!resp.ok()) return Unreachable("relay send: " + resp.error().Message());
  if (resp->status >= 400) return StatusError(resp->status, "broker relay");
  nlohmann::json j = ParseJsonLimited(resp->body, false);
  if (!j.is_object()) return Unreachable("decode relay response: invalid JSON");
  return SendResult{Str(j, "message_id"), Int(j, "tx_id")};
}

Result<InboxResponse> FetchInbox(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                                 const std::string& broker, const std::string& tenant) {
  federation::BrokerCall call;
  call.path = "/relay/inbox";
  call.headers.emplace_back("X-Tenant-ID", tenant);
  // Read as it streams in, so that no envelope, however large, is held whole
  // beyond its bound (InboxReader).
  InboxReader reader;
  // The body of an error answer is not fed to the reader, so that the status, and not a JSON
  // error, decides what is reported.
  call.on_body = [&](int status, std::string_view chunk) { return status >= 400 || reader.Feed(chunk); };
  auto resp = federation::BrokerClient(broker, auth, http, kInboxTimeout).Signed(ctx, std::move(call));
  if (!resp.ok() && resp.error().Is(federation::ErrBrokerSigning())) return resp.error();
  // When the reader itself gave up, the call's error is set aside and Finish below supplies the
  // actual reason.
  if (!resp.ok() && !reader.Failed()) return Unreachable("relay inbox: " + resp.error().Message());
  if (resp.ok() && resp->status >= 400) return StatusError(resp->status, "broker inbox");
  auto out = reader.Finish();
  if (!out.ok()) return Unreachable("decode inbox response: " + out.error().Message());
  return out;
}

Result<fedcrypto::Bytes32> GetEncryptionKey(const Context& ctx, const net::HttpClient& http,
                                            const std::string& broker, const std::string& tenant) {
  // The id becomes part of the path; the check leaves only hex digits and dashes, so it cannot add
  // a segment or a query.
  if (!IsUuidText(tenant)) return Errorf(ErrorKind::kInvalidInput, "tenant id {} is not a UUID", Quote(tenant));
  federation::BrokerCall call;
  call.path = "/pki/" + tenant;
  auto resp = federation::BrokerClient(broker, {}, http, kLookupTimeout).Unsigned(ctx, std::move(call));
  if (!resp.ok()) return Unreachable("pki lookup: " + resp.error().Message());
  // An unknown tenant, like one without an encryption key below, is an answer and not an outage,
  // so the error carries neither broker sentinel.
  if (resp->status == 404) return Errorf("tenant {} not in PKI directory", tenant);
  if (resp->status >= 400) return StatusError(resp->status, "pki lookup");
  nlohmann::json j = ParseJsonLimited(resp->body, false);
  if (!j.is_object()) return Unreachable("decode pki response: invalid JSON");
  std::string hex = Str(j, "encryption_key");
  if (hex.empty()) return Errorf("tenant {} has no encryption key registered", tenant);
  std::string raw;
  if (hex.size() % 2 != 0) return NewError("parse encryption key hex: odd length hex string");
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Two digits make one byte, high half first: "a3" gives 10 * 16 + 3 = 163. The even length
    // checked above keeps i + 1 in range.
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return NewError("parse encryption key hex: invalid hex digit");
    raw.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The copy below fills a fixed 32-byte array, so the length has to match exactly, which means 64
  // hex digits.
  if (raw.size() != 32) return Errorf("invalid X25519 public key length {}", raw.size());
  fedcrypto::Bytes32 out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

}  // namespace nq::relay
