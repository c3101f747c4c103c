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
#include <thread>
#include <vector>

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

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// The published vectors (RFC 8032's first, RFC 7748's exchange), and one key
// signing and deriving from several threads at once, each answer the same.
TEST(KeyAlgebra, KnownAnswersAndOneKeyFromManyThreads) {
  auto ed = fedcrypto::Ed25519Key::FromSeed(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(Hex(fedcrypto::View((*ed)->Public())), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig0 =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
  EXPECT_EQ(Hex((*ed)->Sign("").value()), sig0);
  EXPECT_FALSE(fedcrypto::Ed25519Key::FromSeed(std::string(31, 'x')).ok());

  auto alice = fedcrypto::X25519Key::FromRaw(Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = fedcrypto::X25519Key::FromRaw(Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_EQ(Hex(fedcrypto::View((*alice)->Public())), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(fedcrypto::View((*bob)->Public())), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (Hex((*ed)->Sign("").value()) != sig0) ++wrong[t];
        if (Hex(fedcrypto::View((*alice)->Derive((*bob)->Public()).value())) != shared) ++wrong[t];
        if (Hex(fedcrypto::View((*bob)->Derive((*alice)->Public()).value())) != shared) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_TRUE(fedcrypto::VerifyEd25519(fedcrypto::View((*ed)->Public()), "message", (*ed)->Sign("message").value()));
}

}  // namespace
}  // namespace nq
