// The Content-Security-Policy of the embedded front end. Everything comes
// from the server's own origin; the only inline scripts a page may run are
// those its exported HTML holds, allowed by their SHA-256, which are read
// from the embedded files when the front end is mounted, so the policy
// follows every new export without a list kept by hand.
//
// Styles may be inline: the component library writes its theme variables and
// responsive style props as <style> elements and style attributes while the
// page runs, with texts no hash can know beforehand. Images may be data:
// URLs (the editor's lint marks, the authenticator's QR code): an image runs
// nothing. The graph layout runs in a worker made from a blob: URL of the
// page's own script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nq::frontend {

// The sources "'sha256-<base64>'" of the inline scripts of `html` that a
// browser runs (no src attribute, a JavaScript, module or import-map type),
// in order of first appearance, each once.
std::vector<std::string> InlineScriptHashes(std::string_view html);

// The policy of a front-end file: `script_hashes` as extra script sources
// (none for a file that is no page).
std::string FrontendPolicy(const std::vector<std::string>& script_hashes = {});

}  // namespace nq::frontend
