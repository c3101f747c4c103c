// The insight handlers that live beside their own services (the download
// gate, publishing, the Markdown export) but are registered in the insight
// route table's order by Register.
#pragma once

#include "core/error.h"

#include <string>

namespace nq {
struct Services;
}
namespace nq::http {
class Ctx;
}
namespace nq::attribution {
class Key;
}

namespace nq::insight::rest {

// The key of the pseudonymous codes in force (a random one of the process
// when the run has none).
const attribution::Key& KeyOf(const Services& s);

// The answer to a failed publication or republication, its error matched
// through its wrapping: each fixed condition its status and text, anything
// else 500 "publish failed".
Error MapPublishError(const Error& e);

Error DownloadShareGraphic(http::Ctx& c, const Services& s);
Error PublishInsight(http::Ctx& c, const Services& s);
Error RepublishInsight(http::Ctx& c, const Services& s);
Error RevokeInsight(http::Ctx& c, const Services& s);
Error ExportInsight(http::Ctx& c, const Services& s);
// POST /insight/compose/ (api/insight/compose.cc).
Error ComposeInsight(http::Ctx& c, const Services& s);
// POST and DELETE /insight/:id/share/ (api/insight/sharing.cc); `broker` is
// the installation's broker address, empty while federation is off.
Error ShareInsight(http::Ctx& c, const Services& s, const std::string& broker);
Error UnshareInsight(http::Ctx& c, const Services& s);

}  // namespace nq::insight::rest
