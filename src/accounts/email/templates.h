// The fixed messages the system renders itself: the invitation, the password
// reset and the payout-drift alert. Each is a complete HTML document; every
// value a caller hands in is HTML-escaped before it reaches the page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nq::email {

struct Rendered {
  std::string subject;
  std::string html;
};

// & < > " ' as character references; everything else unchanged.
std::string EscapeHTML(std::string_view s);

Rendered RenderInvite(std::string_view role_template, std::string_view link);
Rendered RenderPasswordReset(std::string_view link);
// `by_state` counts open rows per observed state; only the two known states
// with a count above 0 are listed.
Rendered RenderReconciliationAlert(int64_t open_count, const std::map<std::string, int64_t>& by_state,
                                   std::string_view dashboard_url);

}  // namespace nq::email
