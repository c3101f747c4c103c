// Hostile input: malformed CBOR, COSE keys, authenticator data, attestation
// objects and response bodies are refused with an error, never a crash; and
// every truncation or byte flip of a real attestation object is survived.
#include "accounts/webauthn/auth_data.h"
#include "accounts/webauthn/cbor.h"
#include "accounts/webauthn/cose.h"
#include "accounts/webauthn/webauthn.h"
#include "webauthn/soft_authenticator.h"

#include <gtest/gtest.h>

namespace nq::webauthn {
namespace {

using namespace testing;  // NOLINT: the authenticator's CBOR helpers

// Reads two digits at a time, so "a1ff" gives the bytes 0xa1 0xff and a lone last digit is
// dropped. std::stoi throws on a pair that holds no number, which ends the test instead of
// yielding wrong bytes.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Used with 0x81, the head of a CBOR array of one item: n copies followed by a single value give n
// arrays nested inside each other.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The length cases claim far more than they carry: 5affffffff announces 2^32 - 1 bytes and one
// follows, so the decoder must compare a count with the input left before trusting it. The "too
// many items" case is well formed, 0x07d0 = 2000 zeros in an array of 2000, so only a limit on
// items can refuse it.
TEST(MalformedCbor, RefusedWithoutCrashing) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated map", Hex("a1")},
      {"truncated integer", Hex("1a0001")},
      {"indefinite byte string", Hex("5f4101ff")},
      {"indefinite array", Hex("9f01ff")},
      {"byte string longer than the input", Hex("5affffffff00")},
      {"array of 2^64 items", Hex("9bffffffffffffffff00")},
      {"map of 2^63 pairs", Hex("bb7fffffffffffffff00")},
      {"reserved additional information", Hex("1c")},
      {"lone break", Hex("ff")},
      {"tag without content", Hex("c1")},
      {"trailing bytes", Hex("0000")},
      {"nested one level too deep", Repeat(Hex("81"), cbor::kMaxDepth + 1) + Hex("00")},
      {"nested a hundred thousand deep", Repeat(Hex("81"), 100000) + Hex("00")},
      {"too many items", Hex("9907d0") + std::string(2000, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(cbor::Decode(c.bytes).ok()) << c.name;
  }
  // The depth limit is inclusive: kMaxDepth arrays around an integer decode, and one more, in the
  // table above, does not. Changing the comparison in the decoder by one breaks one of the two
  // checks.
  EXPECT_TRUE(cbor::Decode(Repeat(Hex("81"), cbor::kMaxDepth) + Hex("00")).ok());
  // An empty map is a complete item, which shows that the refusals above are not simply a refusal
  // of everything.
  EXPECT_TRUE(cbor::Decode(Hex("a0")).ok());
}

// Decode lets a repeated key through, and it is Find that refuses it. A caller that walked the map
// itself would therefore not get this protection, and one that took the first match could read
// another value than a caller that took the last.
TEST(MalformedCbor, LookupRefusesADuplicatedKey) {
  auto map = cbor::Decode(Hex("a2030103 02")).value();  // {3: 1, 3: 2}
  EXPECT_FALSE(cbor::Find(map.get(), 3).ok());
  auto text = cbor::Decode(Hex("a263666d740163666d7402")).value();  // {"fmt": 1, "fmt": 2}
  EXPECT_FALSE(cbor::Find(text.get(), "fmt").ok());
}

// Labels follow COSE: 1 is the key type, 3 the algorithm, and -1, -2 and -3 the parameters of that
// key type. An algorithm that is not known gives kUnsupported, while a key that contradicts or
// lacks what its algorithm needs gives kCredential.
TEST(MalformedCoseKey, Refused) {
  // The right length for a P-256 coordinate, so cases built from it get past a length check; used
  // as both x and y it names no point on the curve.
  std::string x32(32, '\x01');
  std::string p256 = CoseKeyBytes(-7, NewKey(-7).get());
  struct Case {
    const char* name;
    std::string key;
    Fault fault;
  } cases[] = {
      {"not a map", Serialize(CArray({CInt(1)})), Fault::kCredential},
      {"no key type", Serialize(CMap({{CInt(3), CInt(-7)}})), Fault::kCredential},
      {"unknown algorithm", Serialize(CMap({{CInt(1), CInt(2)}, {CInt(3), CInt(-65535)}})), Fault::kUnsupported},
      {"EC2 key named RSA", Serialize(CMap({{CInt(1), CInt(3)}, {CInt(3), CInt(-7)}})), Fault::kCredential},
      {"P-384 curve for ES256",
       Serialize(CMap({{CInt(1), CInt(2)}, {CInt(3), CInt(-7)}, {CInt(-1), CInt(2)}, {CInt(-2), CBytes(x32)},
                       {CInt(-3), CBytes(x32)}})),
       Fault::kCredential},
      {"short coordinate",
       Serialize(CMap({{CInt(1), CInt(2)}, {CInt(3), CInt(-7)}, {CInt(-1), CInt(1)}, {CInt(-2), CBytes("ab")},
                       {CInt(-3), CBytes(x32)}})),
       Fault::kCredential},
      {"point off the curve",
       Serialize(CMap({{CInt(1), CInt(2)}, {CInt(3), CInt(-7)}, {CInt(-1), CInt(1)}, {CInt(-2), CBytes(x32)},
                       {CInt(-3), CBytes(x32)}})),
       Fault::kCredential},
      {"Ed25519 key of 31 bytes",
       Serialize(CMap({{CInt(1), CInt(1)}, {CInt(3), CInt(-8)}, {CInt(-1), CInt(6)}, {CInt(-2), CBytes(std::string(31, 'x'))}})),
       Fault::kCredential},
      {"RSA modulus of 1024 bits",
       Serialize(CMap({{CInt(1), CInt(3)}, {CInt(3), CInt(-257)}, {CInt(-1), CBytes("\x80" + std::string(127, '\x01'))},
                       {CInt(-2), CBytes("\x01\x00\x01")}})),
       Fault::kCredential},
      {"RSA without exponent",
       Serialize(CMap({{CInt(1), CInt(3)}, {CInt(3), CInt(-257)}, {CInt(-1), CBytes(std::string(256, '\x81'))},
                       {CInt(-2), CBytes("")}})),
       Fault::kCredential},
      {"trailing bytes", p256 + "x", Fault::kCredential},
  };
  for (const auto& c : cases) {
    auto k = ParseCoseKey(c.key);
    // Fatal rather than EXPECT, because the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(FaultOf(k.error()), c.fault) << c.name << ": " << k.error().Message();
  }
  // The same bytes without the extra "x" parse, so the trailing byte alone is what the last case
  // is refused for.
  EXPECT_TRUE(ParseCoseKey(p256).ok());
}

TEST(MalformedAuthData, Refused) {
  // The fixed part is 37 bytes: a 32-byte RP ID hash, one flags byte and a 4-byte counter. The
  // first case, at 36 bytes, is one short of it.
  std::string head = std::string(32, 'h') + "\x41" + std::string(4, '\0');  // UP and AT
  std::string key = CoseKeyBytes(-7, NewKey(-7).get());
  // Appends a 16-byte AAGUID, the id's length, the id and whatever should stand in the key's
  // place. The length is a separate argument so that a case can declare a length that the id does
  // not have.
  auto attested = [&](std::string id_len, std::string id, std::string rest) {
    return head + std::string(16, 'a') + id_len + id + rest;
  };
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"shorter than the fixed part", std::string(36, 'x')},
      {"attested data cut short", head + std::string(10, 'a')},
      {"credential id of length 0", attested(std::string("\0\0", 2), "", key)},
      {"credential id of length 1024", attested("\x04\x00", std::string(1024, 'c'), key)},
      {"credential id cut short", attested("\x00\x10", "short", "")},
      {"no public key", attested(std::string("\0\x01", 2), "c", "")},
      {"bytes after the key", attested(std::string("\0\x01", 2), "c", key + "zz")},
      {"extensions flag without a map", std::string(32, 'h') + "\x81" + std::string(4, '\0') + Hex("01")},
      {"bytes without any flag for them", std::string(32, 'h') + "\x01" + std::string(4, '\0') + "x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseAuthData(c.data).ok()) << c.name;
  // The control for the table: a one-byte id with its length 00 01 and a complete key, ending
  // exactly where the key ends.
  EXPECT_TRUE(ParseAuthData(attested(std::string("\0\x01", 2), "c", key)).ok());
}

TEST(MalformedBody, Refused) {
  // Client data for the cases whose defect lies elsewhere, so that they are not refused merely for
  // lacking it.
  const std::string cdj = Base64URL(R"({"type":"webauthn.create"})");
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"no id", R"({"rawId":"AQ","type":"public-key","response":{}})"},
      {"rawId not base64url", R"({"id":"AQ","rawId":"A+Q","type":"public-key","response":{}})"},
      {"id and rawId differ", R"({"id":"AQ","rawId":"Ag","type":"public-key","response":{}})"},
      {"wrong type", R"({"id":"AQ","rawId":"AQ","type":"password","response":{}})"},
      {"no response", R"({"id":"AQ","rawId":"AQ","type":"public-key"})"},
      {"no client data", R"({"id":"AQ","rawId":"AQ","type":"public-key","response":{"attestationObject":"oA"}})"},
      {"no attestation object",
       R"({"id":"AQ","rawId":"AQ","type":"public-key","response":{"clientDataJSON":")" + cdj + R"("}})"},
      {"attestation object too large", R"({"id":"AQ","rawId":"AQ","type":"public-key","response":{"clientDataJSON":")" +
                                           cdj + R"(","attestationObject":")" + std::string(100000, 'A') + R"("}})"},
      {"transports not a list", R"({"id":"AQ","rawId":"AQ","type":"public-key","response":{"clientDataJSON":")" + cdj +
                                    R"(","attestationObject":"oA","transports":"usb"}})"},
      {"deeply nested", std::string(50000, '[') + std::string(50000, ']')},
  };
  // In the table "AQ" is the byte 0x01 and "Ag" is 0x02, so the ids that differ are both valid
  // base64url; "oA" is 0xa0, an empty CBOR map. Every refusal here must be kMalformed, including
  // the 50000 nested brackets, which must not exhaust the stack.
  for (const auto& c : cases) {
    auto r = ParseCreationResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(FaultOf(r.error()), Fault::kMalformed) << c.name;
  }
  // For assertions the body has client data and authenticator data but no signature.
  EXPECT_FALSE(ParseAssertionResponse(R"({"id":"AQ","rawId":"AQ","type":"public-key","response":{"clientDataJSON":")" +
                                      cdj + R"(","authenticatorData":"AA"}})")
                   .ok());
}

// The members are initialised in the order they are declared, and each builds on earlier ones:
// `begun` needs `rp` and `user`, and `honest` needs `authn` and the options in `begun`. Moving one
// up would read members not yet constructed. GoogleTest makes a new fixture for each test, so keys
// and challenges are not shared between tests.
class MalformedAttestation : public ::testing::Test {
 protected:
  RelyingParty rp = NewRelyingParty("example.com", "Norquill", {"https://example.com"}).value();
  User user{std::string(16, '\x11'), "ada@example.com", "Ada", {}};
  SoftAuthenticator authn{-7};
  Begun begun = BeginRegistration(rp, user).value();
  // Self attestation matters here: its signature covers the authenticator data, so a changed byte
  // there is detectable. A "none" statement carries no signature that could reveal it.
  CreationResponse honest = ParseCreationResponse(authn.Register(begun.options, Format::kPackedSelf)).value();

  // Runs the full registration check with only the attestation object replaced; client data, ids
  // and session stay honest, so a refusal is due to the object. It works on a copy, which leaves
  // `honest` usable for the next call.
  Result<Credential> With(std::string attestation_object) {
    CreationResponse r = honest;
    r.attestation_object = std::move(attestation_object);
    return CreateCredential(rp, user, begun.session, r);
  }
  // The honest authenticator data.
  std::string AuthData() {
    auto obj = cbor::Decode(honest.attestation_object).value();
    // The bytes are copied into a string before `obj` releases the decoded tree on return.
    return std::string(*cbor::Bytes(cbor::Find(obj.get(), "authData").value()));
  }
};

// The three faults separate the layers: kMalformed when the object's own shape is wrong,
// kUnsupported for a format or scheme that is not implemented, such as "tpm" or ECDAA, and
// kAttestation when a known format has a statement that does not satisfy it.
TEST_F(MalformedAttestation, ObjectsRefused) {
  // Real authenticator data, so that the cases carrying it fail on their format or statement.
  std::string auth = AuthData();
  struct Case {
    const char* name;
    std::string object;
    Fault fault;
  } cases[] = {
      {"not a map", Serialize(CArray({CText("none")})), Fault::kMalformed},
      {"no fmt", Serialize(CMap({{CText("attStmt"), CMap({})}, {CText("authData"), CBytes(auth)}})), Fault::kMalformed},
      {"fmt not text",
       Serialize(CMap({{CText("fmt"), CInt(1)}, {CText("attStmt"), CMap({})}, {CText("authData"), CBytes(auth)}})),
       Fault::kMalformed},
      {"authData not bytes",
       Serialize(CMap({{CText("fmt"), CText("none")}, {CText("attStmt"), CMap({})}, {CText("authData"), CText("x")}})),
       Fault::kMalformed},
      {"fmt twice",
       Serialize(CMap({{CText("fmt"), CText("none")}, {CText("fmt"), CText("packed")}, {CText("attStmt"), CMap({})},
                       {CText("authData"), CBytes(auth)}})),
       Fault::kMalformed},
      {"unsupported format",
       Serialize(CMap({{CText("fmt"), CText("tpm")}, {CText("attStmt"), CMap({})}, {CText("authData"), CBytes(auth)}})),
       Fault::kUnsupported},
      {"none with a statement",
       Serialize(CMap({{CText("fmt"), CText("none")},
                       {CText("attStmt"), CMap({{CText("sig"), CBytes("x")}})},
                       {CText("authData"), CBytes(auth)}})),
       Fault::kAttestation},
      {"packed without a signature",
       Serialize(CMap({{CText("fmt"), CText("packed")},
                       {CText("attStmt"), CMap({{CText("alg"), CInt(-7)}})},
                       {CText("authData"), CBytes(auth)}})),
       Fault::kAttestation},
      {"packed with ECDAA",
       Serialize(CMap({{CText("fmt"), CText("packed")},
                       {CText("attStmt"), CMap({{CText("alg"), CInt(-7)}, {CText("sig"), CBytes("s")},
                                                {CText("ecdaaKeyId"), CBytes("k")}})},
                       {CText("authData"), CBytes(auth)}})),
       Fault::kUnsupported},
      {"packed with a garbage certificate",
       Serialize(CMap({{CText("fmt"), CText("packed")},
                       {CText("attStmt"), CMap({{CText("alg"), CInt(-7)}, {CText("sig"), CBytes("s")},
                                                {CText("x5c"), CArray({CBytes("not DER")})}})},
                       {CText("authData"), CBytes(auth)}})),
       Fault::kAttestation},
      {"fido-u2f without certificates",
       Serialize(CMap({{CText("fmt"), CText("fido-u2f")},
                       {CText("attStmt"), CMap({{CText("sig"), CBytes("s")}})},
                       {CText("authData"), CBytes(auth)}})),
       Fault::kAttestation},
  };
  for (const auto& c : cases) {
    auto r = With(c.object);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(FaultOf(r.error()), c.fault) << c.name << ": " << r.error().Message();
  }
  // Runs last, against the session that all the refused objects used: the refusals left it usable,
  // and the fixture itself is sound.
  ASSERT_TRUE(With(honest.attestation_object).ok());
}

// Every strict prefix fails, and so does every flipped byte: the statement's
// signature covers all of the authenticator data, and the rest is structure.
TEST_F(MalformedAttestation, TruncationsAndByteFlipsAreSurvived) {
  const std::string& obj = honest.attestation_object;
  // Starts at the empty string and stops one byte short of the whole object, which would be
  // accepted.
  for (size_t n = 0; n < obj.size(); ++n) EXPECT_FALSE(With(obj.substr(0, n)).ok()) << "prefix " << n;
  size_t accepted = 0;
  for (size_t i = 0; i < obj.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all bits: 0x58 becomes 0x59, 0xd8 and
    // 0xa7. In a CBOR head byte the high bit belongs to the major type and the low bit to the
    // length or value, so both kinds of damage occur.
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      std::string bad = obj;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      // Counted instead of asserted, so every position is tried even after one is accepted.
      if (With(bad).ok()) ++accepted;
    }
  }
  EXPECT_EQ(accepted, 0u);
}

}  // namespace
}  // namespace nq::webauthn
