// The feedback inbox: installations of the local deployment forward their
// users' feedback to the broker; every other installation collects those items
// from the broker's signed GET /feedback and files each one as a feedback row
// of its own, which its platform administrator triages like local feedback.
//
// The poller fetches the batch after a cursor kept in the platform
// configuration record (`feedback_inbox_cursor`, the highest broker item id
// stored), stores the items in order and moves the cursor on. An item that can
// never be stored (an envelope that does not decode, a blank message) is logged
// and passed over; a database failure stops the batch there, so the cursor
// never passes an item that could still be stored.
#pragma once

#include "core/context.h"
#include "core/cursor_poller.h"
#include "core/error.h"
#include "core/services.h"
#include "core/time.h"
#include "core/uuid.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::net {
class HttpClient;
}
namespace nq::federation {
class InstanceIdentity;
}

namespace nq::feedback {

inline constexpr int kFeedbackBatchLimit = 100;
inline constexpr std::chrono::seconds kFeedbackFirstPoll{5};
inline constexpr std::chrono::seconds kFeedbackPassDeadline{30};
inline constexpr std::chrono::seconds kFeedbackFetchTimeout{15};

// One element of the broker's `items`.
struct BrokerFeedbackItem {
  int64_t id = 0;
  std::string sender_tenant_id;
  std::string sender_public_url;
  std::string payload;  // the forwarded envelope as JSON text
  std::string created_at;
};

// The forwarded feedback envelope, as the sending installation wrote it.
struct Envelope {
  Uuid local_id;
  Time submitted_at;
  std::string feedback_type;
  std::string message;
  std::string user_agent;
  std::string console_logs;
  std::string error_log;
  std::string screenshot;
  std::string submitter_username;
  std::string submitter_email;
};

// Parses an envelope: a `local_id` that is not a UUID, a `submitted_at` that
// is not an RFC 3339 time or a member of the wrong JSON type fails.
Result<Envelope> DecodeEnvelope(std::string_view json);

// The stored message: "[forwarded from local install", the submitter when
// known, the local id, "]", two line feeds and the message unchanged.
std::string PrefixForwardedMessage(const Envelope& e);

// The screenshot's bytes: a data-URL header (up to the first comma) is dropped
// and the rest decoded as standard base64; none when that fails or is empty.
std::optional<std::vector<uint8_t>> DecodeScreenshot(std::string_view text);

// Whether an ingest failure is one that no retry can mend (the item is passed
// over).
bool Unstorable(const Error& e);

class Poller {
 public:
  struct Deps {
    const data::Client* db = nullptr;
    const net::HttpClient* http = nullptr;
    const federation::InstanceIdentity* identity = nullptr;
    PlatformConfigReader platform_config;
    std::string broker_url;
  };
  explicit Poller(Deps d);

  // One pass: fetch after the stored cursor, store, advance the cursor, and
  // its line.
  void PollFeedbackInbox(const Context& ctx) const;
  // The pass and its lines as a scheduler task (no worker set); it refers to
  // this poller.
  poller::PollTask<poller::Progress> Task() const;
  Result<std::vector<BrokerFeedbackItem>> FetchFeedbackBatch(const Context& ctx, int64_t cursor, int limit) const;
  Error IngestFeedbackItem(const Context& ctx, const BrokerFeedbackItem& item) const;

 private:
  poller::CursorPoller<BrokerFeedbackItem> Form() const;

  Deps d_;
};

// Starts the poller on the services' scheduler: not in the local deployment,
// without a broker URL or with an interval of 0 s or less.
void StartFeedbackPoller(const Services& s);

}  // namespace nq::feedback
