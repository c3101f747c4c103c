// Release manifests: the canonical signed bytes, verification and its order
// of refusals, digests, platforms; the version texts.
#include "core/ed25519.h"
#include "release/manifest.h"
#include "release/updatecheck.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace nq::release {
namespace {

std::string Seed() { return std::string(32, '\x07'); }

std::string PrivateKeyBytes() {
  auto k = ed25519::PrivateKey::FromSeed(Seed());
  return std::string(reinterpret_cast<const char*>((*k)->bytes().data()), 64);
}
std::string PublicKeyBytes() { return PrivateKeyBytes().substr(32); }

Manifest Signed(const std::string& json) {
  auto m = ParseManifest(json);
  EXPECT_TRUE(m.ok()) << m.error().Message();
  EXPECT_FALSE(Sign(*m, PrivateKeyBytes(), "k1"));
  return *m;
}

const char* kDoc = R"({"signed_payload":{"version":"v0.223.0","released_at":"2024-05-01T10:00:00.5+02:00",
  "artifacts":{"windows-amd64":{"url":"https://r.example/a<b>&c.zip","sha256":"AB00000000000000000000000000000000000000000000000000000000000000","size_bytes":0},
  "linux-amd64":{"url":"https://r.example/x.tar.xz","sha256":"ab00000000000000000000000000000000000000000000000000000000000000","size_bytes":12}}}})";

TEST(ManifestTest, CanonicalBytes) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"version":"v1","released_at":"2024-05-01T10:00:00.5+02:00","artifacts":null})",
       R"({"version":"v1","released_at":"2024-05-01T10:00:00.5+02:00","artifacts":null})"},
      {R"({"version":"v1","released_at":"2024-05-01T10:00:00.000+00:00","artifacts":{}})",
       R"({"version":"v1","released_at":"2024-05-01T10:00:00Z","artifacts":{}})"},
      {R"({"version":"a<b>&\u2028\u0001\n"})",
       R"({"version":"a\u003cb\u003e\u0026\u2028\u0001\n","released_at":"0001-01-01T00:00:00Z","artifacts":null})"},
      {R"({"artifacts":{"b":{"url":"u","sha256":"s","size_bytes":0},"a":{"sha256":"s","url":"u","size_bytes":3}}})",
       R"({"version":"","released_at":"0001-01-01T00:00:00Z","artifacts":{"a":{"url":"u","sha256":"s","size_bytes":3},"b":{"url":"u","sha256":"s"}}})"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(std::string(R"({"signed_payload":)") + c.payload + "}");
    ASSERT_TRUE(m.ok()) << c.payload;
    auto bytes = CanonicalSignedBytes(m->signed_payload);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, c.want) << c.payload;
  }
}

TEST(ManifestTest, DecodingRefusesWrongTypes) {
  for (const char* bad : {"[1]", R"({"signature":5})", R"({"signed_payload":{"released_at":"yesterday"}})",
                          R"({"signed_payload":{"artifacts":{"x":{"size_bytes":"3"}}}})", "{"}) {
    auto m = ParseManifest(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().Message().rfind("decode manifest: ", 0), 0u) << bad;
  }
}

TEST(ManifestTest, VerifyAcceptsWhatDecodesAlike) {
  Manifest m = Signed(kDoc);
  EXPECT_FALSE(Verify(m, PublicKeyBytes()));
  EXPECT_EQ(m.signing_key_id, "k1");
  // Re-encoded (other white space and key order) and re-read: still verifies.
  auto again = ParseManifest(ToJson(m));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(Verify(*again, PublicKeyBytes()));
  // The same instant in another offset is another text; +00:00 is Z.
  Manifest other = m;
  other.signed_payload.released_at = m.signed_payload.released_at.In(3600);
  EXPECT_TRUE(Verify(other, PublicKeyBytes()));
  Manifest version = m;
  version.signed_payload.version = "v0.223.1";
  EXPECT_EQ(Verify(version, PublicKeyBytes()).Message(),
            "manifest signature does not verify against the configured public key");
  // Absent and empty artifact maps sign differently.
  Manifest none = m;
  none.signed_payload.artifacts.reset();
  EXPECT_TRUE(Verify(none, PublicKeyBytes()));
}

TEST(ManifestTest, VerifyRefusalsInOrder) {
  Manifest m = Signed(kDoc);
  struct Case {
    std::string key, signature;
    const char* want;
  } cases[] = {
      {std::string(31, 'k'), m.signature, "expected ed25519 public key (32 bytes)"},
      {PublicKeyBytes(), "   ", "manifest has empty signature"},
      {PublicKeyBytes(), m.signature + " ", "manifest signature is not valid base64: illegal base64 data at input byte 88"},
      {PublicKeyBytes(), m.signature + "\n", nullptr},
      {PublicKeyBytes(), "AAAA", "manifest signature does not verify against the configured public key"},
  };
  for (const auto& c : cases) {
    Manifest x = m;
    x.signature = c.signature;
    Error e = Verify(x, c.key);
    if (!c.want) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  // A bad signature is named before a bad digest; with a good one the digest is.
  auto bad_digest = ParseManifest(R"({"signed_payload":{"version":"v1","artifacts":{"linux-amd64":{"url":"u","sha256":"xyz"}}}})");
  Manifest d = *bad_digest;
  d.signature = m.signature;
  EXPECT_EQ(Verify(d, PublicKeyBytes()).Message(), "manifest signature does not verify against the configured public key");
  ASSERT_FALSE(Sign(d, PrivateKeyBytes(), ""));
  EXPECT_EQ(Verify(d, PublicKeyBytes()).Message(),
            "manifest artifact has invalid sha256 (not 64 hex characters): artifact \"linux-amd64\" sha256=\"xyz\"");
  EXPECT_EQ(Sign(d, "short", "").Message(), "expected ed25519 private key (64 bytes)");
}

TEST(ManifestTest, ArtifactsAndDigests) {
  Manifest m = Signed(kDoc);
  EXPECT_EQ(ArtifactFor(m, "linux", "arm64").error().Message(),
            "no artifact in manifest for this platform: linux-arm64");
  auto a = ArtifactFor(m, "linux", "amd64");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size_bytes, 12);
  const std::string body = "release bytes";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  Artifact art{"u", "", 0};
  for (size_t i = 0; i < sizeof d; ++i) art.sha256 += fmt::format("{:02X}", d[i]);  // upper case matches
  EXPECT_FALSE(VerifyArtifactSHA256(body, art));
  EXPECT_EQ(VerifyArtifactSHA256(body + "!", art).Message().rfind("artifact sha256 mismatch: got ", 0), 0u);
  art.sha256 = "abc";
  EXPECT_EQ(VerifyArtifactSHA256(body, art).Message(),
            "manifest artifact has invalid sha256 (not 64 hex characters): declared sha256=\"abc\"");
}

TEST(VersionTest, ParseAndCompare) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v0.222.0", "v0.223.0", -1}, {"0.222.0", "v0.222.0", 0}, {"v0.222.0-rc1", "v0.222.0", 0},
      {"1.2", "1.2.0", 0},          {"1.2.3.4", "1.2.0", 0},    {"V1.0.0", "v0.0.0", 0},
      {"v0.224.0", "v0.223.9", 1},  {" v2.x.1 ", "2.0.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_TRUE(IsDevVersion("V0.222.0-DEV"));
  EXPECT_FALSE(IsDevVersion("v0.222.0"));
}

}  // namespace
}  // namespace nq::release
