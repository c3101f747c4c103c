// Registration and sign-in against the software authenticator: options, each
// attestation format, every algorithm offered, and one test per refusal.
#include "accounts/webauthn/b64url.h"
#include "accounts/webauthn/webauthn.h"
#include "webauthn/soft_authenticator.h"

#include <gtest/gtest.h>

namespace nq::webauthn {
namespace {

using testing::Format;
using testing::SoftAuthenticator;
using testing::Tweaks;

// Runs whole registration and sign-in ceremonies between a relying party and a software
// authenticator, whose responses Tweaks can bend one detail at a time. Each ceremony begins by
// making options and a session, has the authenticator answer the options, parses the answer and
// checks it against that same session. The tests share the user's credential list: Enrol must fill
// it before SignIn, because a login cannot begin without a credential. Refusals are compared by
// Fault, not by message.
class Ceremony : public ::testing::Test {
 protected:
  RelyingParty rp = NewRelyingParty("example.com", "Norquill", {"https://example.com"}).value();
  User user{std::string(16, '\x11'), "ada@example.com", "Ada", {}};

  // Returns a parse failure and a validation failure through the same Result, so a refusal test
  // need not know which stage caught it. The user is left unchanged; only Enrol stores the
  // credential.
  Result<Credential> Registration(SoftAuthenticator& a, Format f = Format::kNone, const Tweaks& t = {}) {
    Begun begun = BeginRegistration(rp, user).value();
    auto parsed = ParseCreationResponse(a.Register(begun.options, f, t));
    if (!parsed) return parsed.error();
    return CreateCredential(rp, user, begun.session, *parsed);
  }

  // Registers `a` and keeps its credential on the user.
  Credential Enrol(SoftAuthenticator& a, Format f = Format::kNone) {
    auto c = Registration(a, f);
    // ASSERT cannot be used in a function that returns a value, so a failed registration is
    // reported here and execution still goes on to c.value().
    EXPECT_TRUE(c.ok()) << c.error().Message();
    user.credentials.push_back(c.value());
    return c.value();
  }

  // Returns the updated credential without writing it back to the user, so repeated calls validate
  // against the same stored counter and flags.
  Result<Credential> SignIn(SoftAuthenticator& a, const Tweaks& t = {}) {
    Begun begun = BeginLogin(rp, user).value();
    auto parsed = ParseAssertionResponse(a.Assert(begun.options, t));
    if (!parsed) return parsed.error();
    return ValidateLogin(rp, user, begun.session, *parsed);
  }
};

void ExpectFault(const Result<Credential>& r, Fault want) {
  // A fatal failure leaves only this helper; the calling test goes on with its next case.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FaultOf(r.error()), want) << r.error().Message();
}

TEST(RelyingPartyConfig, FromBaseURL) {
  struct Case {
    const char* url;
    const char* id;
    const char* origin;
  } cases[] = {
      {"https://intel.example.org", "intel.example.org", "https://intel.example.org"},
      {"http://localhost:8181", "localhost", "http://localhost:8181"},
      {"https://intel.example.org:8443/app/", "intel.example.org", "https://intel.example.org:8443"},
  };
  for (const auto& c : cases) {
    auto rp = RelyingPartyForURL(url::Parse(c.url).value(), "Norquill");
    ASSERT_TRUE(rp.ok()) << c.url << ": " << rp.error().Message();
    EXPECT_EQ(rp->id, c.id);
    EXPECT_EQ(rp->origins, std::vector<std::string>{c.origin});
    EXPECT_EQ(rp->display_name, "Norquill");
  }
  // No host, or a host that is no domain, gives no relying party.
  EXPECT_FALSE(RelyingPartyForURL(url::Parse("intel.example.org").value(), "Norquill").ok());
  EXPECT_FALSE(NewRelyingParty("bad_host", "Norquill", {"https://bad_host"}).ok());
  // The origin here is well formed, so the leading hyphen in the id is the only ground for
  // refusal.
  EXPECT_FALSE(NewRelyingParty("-a.example", "Norquill", {"https://a.example"}).ok());
  EXPECT_FALSE(NewRelyingParty("example.com", "Norquill", {}).ok());
}

TEST_F(Ceremony, CreationOptionsCarryWhatTheBrowserNeeds) {
  Begun begun = BeginRegistration(rp, user).value();
  const auto& pk = begun.options.at("publicKey");
  std::string challenge = pk.at("challenge").get<std::string>();
  // 32 random bytes make 43 base64url characters, and the next check holds that no padding is
  // added.
  EXPECT_EQ(B64URLDecode(challenge)->size(), 32u);
  EXPECT_EQ(challenge.find('='), std::string::npos);
  // ordered_json keeps insertion order and the texts are compared whole, so member order, the
  // order of the algorithms and the absence of extra members are all part of the expectation. The
  // challenge is copied in because it differs on each run.
  nlohmann::ordered_json want = {
      {"publicKey",
       {{"rp", {{"name", "Norquill"}, {"id", "example.com"}}},
        {"user", {{"name", "ada@example.com"}, {"displayName", "Ada"}, {"id", "EREREREREREREREREREREQ"}}},
        {"challenge", challenge},
        {"pubKeyCredParams", nlohmann::ordered_json::array()},
        {"timeout", 300000}}}};
  for (int64_t alg : {-7, -35, -36, -257, -258, -259, -37, -38, -39, -8})
    want["publicKey"]["pubKeyCredParams"].push_back({{"type", "public-key"}, {"alg", alg}});
  EXPECT_EQ(begun.options.dump(), want.dump());
  EXPECT_EQ(begun.session.challenge, challenge);
  // The session holds the raw handle bytes, whereas the options carry them in base64url.
  EXPECT_EQ(begun.session.user_handle, user.handle);
  // Beginning again for the same user must draw a new challenge.
  EXPECT_NE(BeginRegistration(rp, user)->session.challenge, challenge);
}

TEST_F(Ceremony, RequestOptionsListEveryCredential) {
  // A user without credentials cannot begin a login, so this has to run before the list is filled.
  EXPECT_FALSE(BeginLogin(rp, user).ok());
  user.credentials.resize(2);
  user.credentials[0].id = "\x01\x02";
  user.credentials[0].transports = {"usb", "nfc"};
  user.credentials[1].id = "\x03";
  Begun begun = BeginLogin(rp, user).value();
  std::string challenge = begun.options["publicKey"]["challenge"].get<std::string>();
  EXPECT_EQ(B64URLDecode(challenge)->size(), 32u);
  // Ids go out in base64url, so the bytes 01 02 become AQI and 03 becomes Aw. The second
  // credential has no transports, and its entry omits the member instead of listing an empty
  // array.
  nlohmann::ordered_json want = {
      {"publicKey",
       {{"challenge", challenge},
        {"timeout", 300000},
        {"rpId", "example.com"},
        {"allowCredentials",
         {{{"type", "public-key"}, {"id", "AQI"}, {"transports", {"usb", "nfc"}}},
          {{"type", "public-key"}, {"id", "Aw"}}}}}}};
  EXPECT_EQ(begun.options.dump(), want.dump());
  // The session keeps the ids as raw bytes, in the order of the user's list.
  EXPECT_EQ(begun.session.allowed_credential_ids, (std::vector<std::string>{"\x01\x02", "\x03"}));
}

// Every offered algorithm registers and signs in.
TEST_F(Ceremony, RegisterAndSignInWithEachAlgorithm) {
  for (int64_t alg : kAlgorithms) {
    SCOPED_TRACE(alg);
    // Drops the previous round's credential, so each login offers only the one made with the
    // current algorithm.
    user.credentials.clear();
    SoftAuthenticator a(alg);
    // Self attestation is signed with the credential's own key, so registration verifies a
    // signature of this algorithm too; the none format would leave that to the sign-in.
    Credential c = Enrol(a, Format::kPackedSelf);
    EXPECT_EQ(c.id, a.credential_id);
    EXPECT_EQ(c.aaguid, a.aaguid);
    EXPECT_EQ(c.transports, (std::vector<std::string>{"usb", "nfc"}));
    auto signed_in = SignIn(a);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().Message();
    EXPECT_EQ(signed_in->id, a.credential_id);
    // The first assertion presents 1, which is above the count stored at registration, so no clone
    // warning follows.
    EXPECT_EQ(signed_in->sign_count, 1u);
    EXPECT_FALSE(signed_in->clone_warning);
  }
}

TEST_F(Ceremony, AttestationFormats) {
  struct Case {
    Format format;
    int64_t alg;
    const char* fmt;
    const char* type;
  } cases[] = {
      {Format::kNone, -8, "none", "none"},
      {Format::kPackedSelf, -7, "packed", "self"},
      {Format::kPackedX5C, -257, "packed", "basic"},
      {Format::kFidoU2F, -7, "fido-u2f", "basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt + std::string("/") + c.type);
    SoftAuthenticator a(c.alg);
    auto cred = Registration(a, c.format);
    ASSERT_TRUE(cred.ok()) << cred.error().Message();
    EXPECT_EQ(cred->attestation_format, c.fmt);
    EXPECT_EQ(cred->attestation_type, c.type);
    // The none format carries no signature to tamper with. For the others, spoiling the signature
    // must turn the registration that just passed into an attestation fault.
    if (c.format != Format::kNone) {
      Tweaks t;
      t.tamper_signature = true;
      ExpectFault(Registration(a, c.format, t), Fault::kAttestation);
    }
  }
}

TEST_F(Ceremony, AttestationStatementRules) {
  SoftAuthenticator rsa(-257);
  // fido-u2f carries only P-256 credential keys.
  ExpectFault(Registration(rsa, Format::kFidoU2F), Fault::kAttestation);
  // A packed certificate names itself an attestation certificate.
  SoftAuthenticator ec(-7);
  Tweaks t;
  // The signature stays valid, so the certificate's subject alone causes the refusal.
  t.certificate_ou = "Something Else";
  ExpectFault(Registration(ec, Format::kPackedX5C, t), Fault::kAttestation);
}

TEST_F(Ceremony, RegistrationRefusals) {
  struct Case {
    const char* name;
    // Setting flags replaces the whole set, so a row has to name the bits it wants to keep. "user
    // not present" keeps kAT, for instance, because without it the missing credential data would
    // be a second ground for refusal.
    Tweaks tweaks;
    Fault fault;
  } cases[] = {
      {"wrong type", {.type = "webauthn.get"}, Fault::kType},
      {"wrong challenge", {.challenge = "AAAA"}, Fault::kChallenge},
      {"wrong origin", {.origin = "https://evil.example"}, Fault::kOrigin},
      {"origin without its port", {.origin = "https://example.com:443"}, Fault::kOrigin},
      {"other relying party", {.rp_id = "evil.example"}, Fault::kRelyingParty},
      {"user not present", {.flags = SoftAuthenticator::kUV | SoftAuthenticator::kAT}, Fault::kUserPresence},
      {"no attested data", {.flags = SoftAuthenticator::kUP}, Fault::kMalformed},
      {"backup state without eligibility",
       {.flags = SoftAuthenticator::kUP | SoftAuthenticator::kAT | SoftAuthenticator::kBS},
       Fault::kBackupFlags},
      {"credential id differs", {.credential_id = "other"}, Fault::kCredential},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator a(-7);
    ExpectFault(Registration(a, Format::kPackedSelf, c.tweaks), c.fault);
  }
}

TEST_F(Ceremony, RegistrationNeedsTheUsersOwnCeremony) {
  SoftAuthenticator a(-7);
  Begun begun = BeginRegistration(rp, user).value();
  auto parsed = ParseCreationResponse(a.Register(begun.options, Format::kNone)).value();
  User other = user;
  // The session was begun for the handle of 0x11 bytes, so finishing it for this copy of the user
  // fails although the response itself is good.
  other.handle = std::string(16, '\x22');
  ExpectFault(CreateCredential(rp, other, begun.session, parsed), Fault::kUser);
  // A sign-in ceremony of the same user has another challenge and type.
  Enrol(a);
  // The login can only begin because of the enrolment just before it.
  Begun login = BeginLogin(rp, user).value();
  // Checks only that the mix is refused and leaves the kind of fault open.
  EXPECT_FALSE(CreateCredential(rp, user, login.session, parsed).ok());
}

TEST_F(Ceremony, SignInRefusals) {
  SoftAuthenticator a(-7);
  // One enrolment serves every row, since a sign-in does not alter the stored credential. It was
  // made without backup eligibility, which is why a later kBE counts as a change.
  Enrol(a);
  struct Case {
    const char* name;
    Tweaks tweaks;
    Fault fault;
  } cases[] = {
      {"wrong type", {.type = "webauthn.create"}, Fault::kType},
      {"wrong challenge", {.challenge = "AAAA"}, Fault::kChallenge},
      {"wrong origin", {.origin = "http://example.com"}, Fault::kOrigin},
      {"other relying party", {.rp_id = "evil.example"}, Fault::kRelyingParty},
      {"user not present", {.flags = SoftAuthenticator::kUV}, Fault::kUserPresence},
      {"tampered signature", {.tamper_signature = true}, Fault::kSignature},
      {"other user handle", {.user_handle = "IiIiIiIiIiIiIiIiIiIiIg"}, Fault::kUser},
      {"unknown credential", {.credential_id = "unknown"}, Fault::kCredential},
      {"backup eligibility appears", {.flags = SoftAuthenticator::kUP | SoftAuthenticator::kBE}, Fault::kBackupFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The http origin row differs from the allowed one only in its scheme, so the scheme takes
    // part in the comparison.
    ExpectFault(SignIn(a, c.tweaks), c.fault);
  }
  // Without a user handle the assertion still counts.
  Tweaks no_handle;
  no_handle.user_handle = "";
  EXPECT_TRUE(SignIn(a, no_handle).ok());
}

TEST_F(Ceremony, SignInNeedsAnAllowedCredentialOfThisCeremony) {
  SoftAuthenticator a(-7);
  Enrol(a);
  // A registration ceremony allows no credential.
  Begun reg = BeginRegistration(rp, user).value();
  Begun login = BeginLogin(rp, user).value();
  auto parsed = ParseAssertionResponse(a.Assert(login.options)).value();
  // Copying the login's challenge gets the assertion past the challenge check, leaving the empty
  // list of allowed credentials as the reason for refusal.
  reg.session.challenge = login.session.challenge;
  ExpectFault(ValidateLogin(rp, user, reg.session, parsed), Fault::kCredential);
  // A later ceremony replaces the challenge the assertion was made for.
  Begun later = BeginLogin(rp, user).value();
  ExpectFault(ValidateLogin(rp, user, later.session, parsed), Fault::kChallenge);
  // The assertion passes with its own session, which shows that both refusals came from the
  // sessions and not from the assertion.
  EXPECT_TRUE(ValidateLogin(rp, user, login.session, parsed).ok());
}

// A count must rise above the stored one, unless both are 0, as with an authenticator that keeps
// no counter. The larger number is kept: 5 then 7 stores 7, while 5 then 3 keeps 5 and warns. An
// equal count such as 5 then 5 warns too, and so does 3 then 0.
TEST_F(Ceremony, SignCounterRule) {
  struct Case {
    uint32_t stored, presented, kept;
    bool clone;
  } cases[] = {
      {5, 7, 7, false}, {5, 3, 5, true}, {0, 0, 0, false}, {5, 5, 5, true}, {0, 3, 3, false}, {3, 0, 3, true},
  };
  SoftAuthenticator a(-7);
  Enrol(a);
  // Stops the authenticator from counting up by itself, so it presents exactly the number each row
  // sets.
  a.advance_counter = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " then " + std::to_string(c.presented));
    user.credentials[0].sign_count = c.stored;
    a.counter = c.presented;
    auto r = SignIn(a);
    // A suspicious counter does not refuse the sign-in; it only raises clone_warning, and acting
    // on it is left to the caller.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->sign_count, c.kept);
    EXPECT_EQ(r->clone_warning, c.clone);
  }
}

// A synced passkey reports backup eligibility; recorded at registration, it
// signs in, and a change of backup state is carried back.
TEST_F(Ceremony, BackupFlagsAreRecordedAndHonoured) {
  SoftAuthenticator a(-7);
  a.flags = SoftAuthenticator::kUP | SoftAuthenticator::kUV | SoftAuthenticator::kBE | SoftAuthenticator::kBS;
  Credential c = Enrol(a);
  EXPECT_TRUE(c.flags.backup_eligible);
  EXPECT_TRUE(c.flags.backup_state);
  EXPECT_TRUE(c.flags.user_verified);
  // Keeps eligibility, which must match the registration, but drops backup state and user
  // verification, both of which may change between ceremonies.
  a.flags = SoftAuthenticator::kUP | SoftAuthenticator::kBE;
  auto r = SignIn(a);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->flags.backup_eligible);
  // These flags describe the latest assertion, not the registration. The sign-in succeeds with
  // user_verified false, so verification is recorded but not demanded here.
  EXPECT_FALSE(r->flags.backup_state);
  EXPECT_FALSE(r->flags.user_verified);
  // Losing eligibility is refused like gaining it.
  a.flags = SoftAuthenticator::kUP;
  // The stored credential still says eligible, because the previous sign-in's result was never
  // saved to the user.
  ExpectFault(SignIn(a), Fault::kBackupFlags);
}

}  // namespace
}  // namespace nq::webauthn
