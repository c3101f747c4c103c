// Key files (created once, 0600, never replaced) and sealed envelopes.
#include "federation/envelope.h"
#include "federation/keyfiles.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq {
namespace {

namespace fs = std::filesystem;

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("keys-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static int Mode(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

std::string PemOf(const char* label, const std::string& bytes) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, label, "", reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string RsaPkcs8Pem() {
  EVP_PKEY* k = EVP_RSA_gen(1024);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

TEST_F(KeyFiles, MadeOnceWithMode0600AndLoadedAfterwards) {
  auto signing = identity::EnsureKeypair(Path("identity.pem"));
  auto encryption = identity::EnsureEncryptionKeypair(Path("encryption.pem"));
  ASSERT_TRUE(signing.ok()) << signing.error().Message();
  ASSERT_TRUE(encryption.ok()) << encryption.error().Message();
  const std::string id_text = Read(Path("identity.pem")), enc_text = Read(Path("encryption.pem"));
  EXPECT_EQ(Mode(Path("identity.pem")), 0600);
  EXPECT_EQ(Mode(Path("encryption.pem")), 0600);
  EXPECT_TRUE(id_text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 block";
  EXPECT_TRUE(enc_text.starts_with("-----BEGIN X25519 PRIVATE KEY-----\n"));
  EXPECT_TRUE(enc_text.ends_with("-----END X25519 PRIVATE KEY-----\n"));
  EXPECT_EQ(enc_text, identity::MarshalX25519PrivatePEM(**encryption)) << "32 raw bytes, no wrapping";

  auto again = identity::EnsureKeypair(Path("identity.pem"));
  auto enc_again = identity::EnsureEncryptionKeypair(Path("encryption.pem"));
  ASSERT_TRUE(again.ok() && enc_again.ok());
  EXPECT_EQ((*again)->Public(), (*signing)->Public());
  EXPECT_EQ((*again)->Bytes64(), (*signing)->Bytes64());
  EXPECT_EQ((*enc_again)->Public(), (*encryption)->Public());
  EXPECT_EQ(Read(Path("identity.pem")), id_text);
  EXPECT_EQ(Read(Path("encryption.pem")), enc_text);
}

TEST_F(KeyFiles, ADamagedFileIsRefusedAndLeftAsItWas) {
  const std::string valid_ed = identity::MarshalEd25519PrivatePEM(**fedcrypto::Ed25519Key::Generate()).value();
  struct Case {
    const char* name;
    bool encryption;
    std::string content;
    std::string error;  // {path} stands for the file
  } cases[] = {
      {"enc-label", true, PemOf("PRIVATE KEY", std::string(32, 'k')), "invalid PEM in encryption key file {path}"},
      {"enc-text", true, "not a key\n", "invalid PEM in encryption key file {path}"},
      {"enc-short", true, PemOf("X25519 PRIVATE KEY", std::string(31, 'k')),
       "parse X25519 private key: bad private key length: 31"},
      {"id-text", false, "garbage", "invalid PEM in key file {path}"},
      {"id-rsa", false, RsaPkcs8Pem(), "key file does not contain an Ed25519 private key"},
      {"id-not-pkcs8", false, PemOf("PRIVATE KEY", "\x30\x03\x02\x01\x00"), "parse private key: "},
  };
  for (const auto& c : cases) {
    const std::string p = Path(c.name);
    Write(p, c.content);
    std::string error = c.encryption ? identity::EnsureEncryptionKeypair(p).error().Message()
                                     : identity::EnsureKeypair(p).error().Message();
    std::string want = c.error;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, p);
    EXPECT_TRUE(error.starts_with(want)) << c.name << ": " << error;
    EXPECT_EQ(Read(p), c.content) << c.name << ": the file must stay byte for byte";
  }
  // The label of the identity key's block is not examined.
  std::string relabelled = valid_ed;
  relabelled.replace(relabelled.find("BEGIN PRIVATE KEY"), 17, "BEGIN ED PRIVATE KEY");
  relabelled.replace(relabelled.find("END PRIVATE KEY"), 15, "END ED PRIVATE KEY");
  Write(Path("relabelled"), relabelled);
  EXPECT_TRUE(identity::EnsureKeypair(Path("relabelled")).ok());
}

TEST_F(KeyFiles, AFileWhoseStatusCannotBeReadIsNeverCreated) {
  Write(Path("plain"), "x");  // a file where a directory is expected: ENOTDIR
  auto r = identity::EnsureKeypair(Path("plain") + "/identity.pem");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("read key file: stat ")) << r.error().Message();
  auto e = identity::EnsureEncryptionKeypair(Path("plain") + "/encryption.pem");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Message().starts_with("read encryption key file: stat ")) << e.error().Message();
  EXPECT_EQ(Read(Path("plain")), "x");
}

TEST(PublicKeyForms, PemAndHex) {
  auto key = fedcrypto::Ed25519Key::FromSeed(std::string(32, '\x05')).value();
  const std::string pem = identity::EncodePubKeyPEM(fedcrypto::View(key->Public())).value();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END PUBLIC KEY-----\n"));
  EXPECT_EQ(identity::DecodePubKeyPEM("junk before\n" + pem).value(), std::string(fedcrypto::View(key->Public())));
  EXPECT_EQ(identity::DecodePubKeyPEM("none").error().Message(), "invalid PEM");
  EXPECT_TRUE(identity::DecodePubKeyPEM(PemOf("PUBLIC KEY", "xx")).error().Message().starts_with("parse public key: "));
  // An X25519 key in PKIX form is another algorithm.
  auto x = fedcrypto::X25519Key::Generate().value();
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, x->pkey());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string xpem(data, static_cast<size_t>(n));
  BIO_free(b);
  EXPECT_EQ(identity::DecodePubKeyPEM(xpem).error().Message(), "PEM does not contain an Ed25519 public key");
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(identity::EncodeX25519PubKeyHex(std::string(32, '\xab')), hex);
}

TEST(Envelope, SealsAndOpens) {
  auto me = fedcrypto::X25519Key::Generate().value();
  auto a = relay::EncryptPayload(me->Public(), "payload").value();
  auto b = relay::EncryptPayload(me->Public(), "payload").value();
  EXPECT_NE(a.substr(0, 44), b.substr(0, 44)) << "fresh ephemeral key and nonce";
  EXPECT_EQ(relay::DecryptPayload(*me, a).value(), "payload");

  auto empty = relay::EncryptPayload(me->Public(), "").value();
  EXPECT_EQ(empty.size(), 60u);
  EXPECT_EQ(relay::DecryptPayload(*me, empty).value(), "");
  EXPECT_EQ(relay::DecryptPayload(*me, empty.substr(0, 59)).error().Message(), "ciphertext too short");

  fedcrypto::Bytes32 low_order{};  // all zero: the shared secret would be zero
  EXPECT_TRUE(relay::EncryptPayload(low_order, "x").error().Message().starts_with("ECDH: "));
}

TEST(Envelope, TamperingAndTheWrongRecipientFail) {
  auto me = fedcrypto::X25519Key::Generate().value();
  const std::string sealed = relay::EncryptPayload(me->Public(), std::string(100, 'p')).value();
  struct {
    const char* region;
    size_t at;
  } flips[] = {{"ephemeral key, first byte", 0}, {"ephemeral key, last byte", 31}, {"nonce, first byte", 32},
               {"nonce, last byte", 43},         {"ciphertext", 44},               {"ciphertext, middle", 90},
               {"tag, first byte", sealed.size() - 16}, {"tag, last byte", sealed.size() - 1}};
  for (const auto& f : flips) {
    std::string bad = sealed;
    bad[f.at] = static_cast<char>(bad[f.at] ^ 0x01);
    auto r = relay::DecryptPayload(*me, bad);
    ASSERT_FALSE(r.ok()) << f.region;
    const std::string m = r.error().Message();
    if (f.at < 32) {
      EXPECT_TRUE(m.starts_with("ECDH: ") || m.starts_with("AES-GCM decrypt: ")) << f.region << ": " << m;
    } else {
      EXPECT_TRUE(m.starts_with("AES-GCM decrypt: ")) << f.region << ": " << m;
    }
  }
  auto other = fedcrypto::X25519Key::Generate().value();
  EXPECT_TRUE(relay::DecryptPayload(*other, sealed).error().Message().starts_with("AES-GCM decrypt: "));
}

}  // namespace
}  // namespace nq
