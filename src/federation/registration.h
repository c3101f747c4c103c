// Publishing the installation's two public keys in the broker's key directory
// (POST /pki/register, signed): at every start in the background, by an
// organisation administrator (POST /identity/broker-bootstrap/), or by the
// operator (`nqdb broker bootstrap`).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "federation/brokerauth.h"
#include "federation/instance.h"

#include <chrono>
#include <string>

namespace nq::identity {

inline constexpr std::chrono::seconds kRegisterTimeout{10};

// The request body: {"encryption_key":…,"public_key":…,"tenant_id":…}.
std::string RegistrationBody(const std::string& tenant, const std::string& signing_pem,
                             const std::string& encryption_hex);

// Does nothing with an empty broker address; otherwise sends the signed request.
Error RegisterWithBroker(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                         const std::string& broker, const std::string& tenant, const std::string& signing_pem,
                         const std::string& encryption_hex);

// Registers the keys the identity holds now and records the outcome in the
// broker state (not for the refusals before sending).
Error Bootstrap(const Context& ctx, const net::HttpClient& http, const federation::InstanceIdentity& id,
                federation::BrokerState& state, const std::string& broker);

}  // namespace nq::identity
