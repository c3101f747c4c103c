/*
 * Publishes the public halves of an installation's signing and encryption keys to a broker.
 * Bootstrap takes the loaded keys and the tenant id, turns both keys into text and hands them to
 * RegisterWithBroker, which posts the body built by RegistrationBody in a signed call. Bootstrap
 * then stores the outcome of that call in the broker state, success and failure alike.
 */
#include "federation/registration.h"

#include "federation/broker_client.h"
#include "federation/keyfiles.h"
#include "federation/signed_text.h"

namespace nq::identity {

std::string RegistrationBody(const std::string& tenant, const std::string& signing_pem,
                             const std::string& encryption_hex) {
  return signedtext::Object({{"encryption_key", encryption_hex}, {"public_key", signing_pem}, {"tenant_id", tenant}});
}

Error RegisterWithBroker(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                         const std::string& broker, const std::string& tenant, const std::string& signing_pem,
                         const std::string& encryption_hex) {
  if (broker.empty()) return {};
  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/pki/register";
  call.body = RegistrationBody(tenant, signing_pem, encryption_hex);
  call.send_text = "broker registration request: ";
  auto resp = federation::BrokerClient(broker, auth, http, kRegisterTimeout).Signed(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  // A status below 400 counts as registered; the body of the answer is not read.
  if (resp->status >= 400) return Errorf(ErrorKind::kUnavailable, "broker returned status {} on registration", resp->status);
  return {};
}

Error Bootstrap(const Context& ctx, const net::HttpClient& http, const federation::InstanceIdentity& id,
                federation::BrokerState& state, const std::string& broker) {
  // RegisterWithBroker takes an empty address as success, so without this check an unconfigured
  // broker would be recorded as a good registration.
  if (broker.empty()) return NewError("broker URL is not configured (set --broker-url)");
  auto signing = id.SigningKey();
  auto encryption = id.EncryptionKey();
  if (!signing || !encryption) return NewError("identity keys are not loaded yet — server is still starting up");
  const std::string tenant = id.InstanceTenantID();
  if (tenant.empty()) return NewError("primary tenant id is not set — identity has not been initialised");
  auto pem = EncodePubKeyPEM(fedcrypto::View(signing->Public()));
  if (!pem.ok()) return Wrap(pem.error(), "encode signing public key: ");
  const std::string hex = EncodeX25519PubKeyHex(fedcrypto::View(encryption->Public()));
  // The key that signs the request is the one whose PEM is in the body: both come from the single
  // SigningKey() call above.
  Error outcome = RegisterWithBroker(ctx, http, brokerauth::Auth{signing, tenant}, broker, tenant, *pem, hex);
  state.RecordBrokerRegistration(outcome);
  return outcome;
}

}  // namespace nq::identity
