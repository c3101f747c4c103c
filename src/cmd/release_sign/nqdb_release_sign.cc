// nqdb-release-sign: makes the release key and signs release manifests.
//
//   nqdb-release-sign keygen KEYFILE
//       writes a new private key (standard base64 of its 64-byte form, mode
//       0600) and prints the public key for `nqdb update --release-pubkey`
//   nqdb-release-sign sign KEYFILE VERSION [--key-id NAME] [--released-at RFC3339]
//                          OS-ARCH=URL=ARCHIVE ...
//       prints a signed manifest naming each archive with its SHA-256 and size
//   nqdb-release-sign verify PUBKEY MANIFEST
//       checks a manifest's signature and digests
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/strings.h"
#include "release/manifest.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace {


// Reads the whole file into memory and returns false when it cannot be opened. An empty file
// succeeds with an empty string.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Returns the exit status 1, so a caller can report and leave in one statement.
int Fail(const std::string& msg) {
  std::cerr << "nqdb-release-sign: " << msg << "\n";
  return 1;
}

// Makes the key pair from 32 random bytes. The private key goes to the file and the public key to
// standard output, so the output can be passed on without the secret.
int Keygen(const std::string& path) {
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return Fail("no randomness");
  auto key = nq::ed25519::PrivateKey::FromSeed(std::string_view(reinterpret_cast<char*>(seed), sizeof seed));
  if (!key.ok()) return Fail(key.error().Message());
  const auto& b = (*key)->bytes();
  // The line break is for people; Sign trims it before decoding.
  std::string text = nq::base64::Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) + "\n";
  // O_EXCL refuses an existing file, because overwriting a release key would lose it for good. The
  // mode is set at creation, so the file is at no moment open to other users.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot create " + path + " (it must not exist)");
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return Fail("cannot write " + path);
  auto pub = (*key)->Public();
  std::cout << nq::base64::Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size())) << "\n";
  return 0;
}

// Collects the archives into a manifest, signs it and prints it. Nothing is printed unless every
// argument was accepted and the signing succeeded.
int Sign(int argc, char** argv) {
  if (argc < 4) return Fail("usage: sign KEYFILE VERSION [--key-id NAME] [--released-at RFC3339] OS-ARCH=URL=ARCHIVE ...");
  std::string key_text;
  if (!ReadFile(argv[2], key_text)) return Fail(std::string("cannot read ") + argv[2]);
  auto key = nq::base64::Decode(nq::strings::Trim(key_text), true);
  if (!key.ok()) return Fail("the key file is not base64: " + key.error().Message());
  nq::release::Manifest m;
  m.signed_payload.version = argv[3];
  m.signed_payload.released_at = nq::Time::Now().UTC().Truncate(1000000000);
  // The map has to exist before the loop writes through it.
  m.signed_payload.artifacts.emplace();
  std::string key_id;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    // Options may stand before, between or after the archives. One given last without its value is
    // taken for an archive and fails below for lack of an equals sign.
    if (a == "--key-id" && i + 1 < argc) {
      key_id = argv[++i];
      continue;
    }
    if (a == "--released-at" && i + 1 < argc) {
      auto t = nq::Time::ParseRFC3339(argv[++i]);
      if (!t.ok()) return Fail("--released-at: " + t.error().Message());
      m.signed_payload.released_at = *t;
      continue;
    }
    // Splits at the first and the last equals sign, so the URL may contain some but the archive
    // path may not. For linux-amd64=URL?v=1=nqdb.bin they are at 11 and 19, which gives
    // linux-amd64, URL?v=1 and nqdb.bin. A single sign makes both positions equal and is refused.
    size_t eq1 = a.find('='), eq2 = a.rfind('=');
    if (eq1 == std::string::npos || eq1 == eq2) return Fail("an artifact is OS-ARCH=URL=ARCHIVE: " + a);
    std::string bytes;
    if (!ReadFile(a.substr(eq2 + 1), bytes)) return Fail("cannot read " + a.substr(eq2 + 1));
    unsigned char d[SHA256_DIGEST_LENGTH];
    // Digest and size come from the same bytes in memory, so they describe the same content even
    // if the file changes meanwhile.
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    (*m.signed_payload.artifacts)[a.substr(0, eq1)] = {a.substr(eq1 + 1, eq2 - eq1 - 1), nq::strings::Hex(d, sizeof d),
                                                       static_cast<int64_t>(bytes.size())};
  }
  if (nq::Error e = nq::release::Sign(m, *key, key_id)) return Fail(e.Message());
  std::cout << nq::release::ToJson(m) << "\n";
  return 0;
}

// Takes the public key as text, in the form Keygen prints, and the manifest as a path. This
// function opens the manifest alone, not the archives it names.
int Verify(const std::string& pub_text, const std::string& path) {
  std::string body;
  if (!ReadFile(path, body)) return Fail("cannot read " + path);
  auto m = nq::release::ParseManifest(body);
  if (!m.ok()) return Fail(m.error().Message());
  auto pub = nq::base64::Decode(nq::strings::Trim(pub_text), true);
  if (!pub.ok()) return Fail("the public key is not base64: " + pub.error().Message());
  if (nq::Error e = nq::release::Verify(*m, *pub)) return Fail(e.Message());
  std::cout << "ok " << m->signed_payload.version << "\n";
  return 0;
}

}  // namespace

// The commands keygen and verify need an exact number of arguments, and anything else falls
// through to the usage message. The sign command takes a varying number and checks for itself.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) return Keygen(argv[2]);
  if (cmd == "sign") return Sign(argc, argv);
  if (cmd == "verify" && argc == 4) return Verify(argv[2], argv[3]);
  return Fail("usage: keygen KEYFILE | sign KEYFILE VERSION ... | verify PUBKEY MANIFEST");
}
