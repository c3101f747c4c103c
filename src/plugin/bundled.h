// The built-in enrichment plug-ins: Lua scripts compiled into the program
// (src/plugin/enrichment/), in their fixed order, with the indicator kinds
// each takes and what it needs from the tenant's settings.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nq::plugin::bundled {

struct Plugin {
  std::string name;
  std::string kind;  // "enrichment"
  std::string lang;  // "lua"
  std::string description;
  std::string doc_slug;
  std::vector<std::string> supports;
  bool needs_secret = false;
  bool needs_endpoint = false;
  bool can_submit = false;
  std::string source;
  // The base address of the outside service as the script writes it; empty
  // when the tenant's endpoint gives it.
  std::string service_url;
};

// The built-ins in table order, each with its script; an entry whose script
// cannot be read is left out.
std::vector<Plugin> Enrichment();

// The names in table order.
const std::vector<std::string>& Names();

// The script with its service address replaced by `url` (test set-ups point
// the scripts at a fake on loopback); unchanged when `url` is empty.
std::string WithServiceURL(const Plugin& p, const std::string& url);

// The part of the test hook's name that names the plug-in's service:
// "ip-api" -> "IP_API".
std::string ServiceKey(const std::string& name);

}  // namespace nq::plugin::bundled
