// Microsoft Intune's device and application inventory through Microsoft
// Graph, signed in as an Entra application (client credentials). The
// credentials live only in the client made for one pull.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"
#include "inventory/inventory.h"

#include <chrono>
#include <string>
#include <vector>

namespace nq::intune {

struct Client {
  std::string TenantID, ClientID, ClientSecret;
  std::string GraphBase;  // the Graph service root (…/v1.0)
  std::string LoginBase;  // the Entra sign-in host
  const net::HttpClient* HTTP = nullptr;
  std::chrono::milliseconds Timeout{120000};
  // The cached token and when it expires.
  std::string token;
  Time expires;
};

struct Inventory {
  std::vector<inventory::Asset> assets;
  std::vector<std::string> warnings;
};
// Devices, detected applications and the devices of each application.
Result<Inventory> FetchInventory(const Context& ctx, Client& c);

// Lower-cased; the part before the first "." after the first character is the
// host name, the rest the domain.
std::pair<std::string, std::string> SplitDeviceName(std::string_view name);
// RFC 3339 in UTC; anything else the zero time.
Time ParseGraphTime(std::string_view s);

}  // namespace nq::intune
