// The public contact and newsletter form: POST /api/v1/contact/, relayed by
// e-mail to the contact mailbox. Public, behind the contact limiter; nothing
// is stored.
#pragma once

#include "core/context.h"

#include <functional>
#include <memory>

namespace nq::email {
class Sender;
}
namespace nq::http {
class Router;
}

namespace nq::accounts {

// The mail sender for one operation, or null when e-mail is off.
using SenderResolver = std::function<std::shared_ptr<const email::Sender>(const Context&)>;

void RegisterContactRoute(http::Router& api, SenderResolver resolve);

}  // namespace nq::accounts
