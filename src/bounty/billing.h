// Buying NQX: the credit packages on sale (the platform configuration's list,
// or the built-in one while that list is empty) and the credit of a completed
// payment session, made at most once per session.
#pragma once

#include "bounty/stripeutil/stripeutil.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Bounty;
class BountyResponse;
class Client;
class NQXTransaction;
class User;
}

namespace nq::billing {

// The packages sold while the stored list is empty, in their order.
const std::vector<stripeutil::CreditPackage>& BuiltinPackages();

// The stored list exactly as stored when it has entries; otherwise the
// built-in packages. A failed read gives the built-in packages.
nlohmann::ordered_json ListPackages(const Context& ctx, const data::Client& db);

// The first stored entry whose "id" is `id`, else the built-in package of that
// id, else none. Stored amounts: integers as they are, other numbers cut
// toward zero, anything else 0.
std::optional<stripeutil::CreditPackage> FindPackage(const Context& ctx, const data::Client& db, std::string_view id);

// Cents as NQX text with two decimals, from integers ("-0.05", "123.45").
std::string FormatNQX(int64_t cents);

// Credits `amount` NQX cents to `tenant` for the payment session `session`,
// with its audit row, in one transaction. False when the session was credited
// before (also by a delivery that overlapped this one): nothing is written.
Result<bool> CreditPurchase(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                            std::string_view session);

// One page of a tenant's NQX moves, newest first, with the bounties the page's
// rows name and their winning submissions (winner and winner's tenant loaded).
struct HistoryPage {
  int64_t total = 0;
  std::vector<std::shared_ptr<data::NQXTransaction>> rows;
  std::map<std::string, std::shared_ptr<data::Bounty>> bounties;        // by bounty id text
  std::map<std::string, std::shared_ptr<data::BountyResponse>> winners;  // by bounty id text
};

// `reasons` empty: every reason. A failed count or page read is an error
// (wrapped "count: " or "page: "); a failed bounty or winner read is only
// logged and leaves its map empty.
Result<HistoryPage> LoadHistory(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                const std::vector<std::string>& reasons, int64_t limit, int64_t offset);

// The answer's rows; `show_email` decides whether a winner's address is shown.
nlohmann::ordered_json HistoryRows(const HistoryPage& page, const std::function<bool(const data::User&)>& show_email);

}  // namespace nq::billing
