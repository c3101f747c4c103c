// Canonical event bytes against a vector written by hand from the encoding
// rules, signatures checked by an independent implementation (Python's
// cryptography, the Debian package), the receiver's re-encoding of raw
// payload text, and the refusals of Verify.
#include "consortium/canonical.h"
#include "consortium/event.h"
#include "consortium/fixed_event.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <filesystem>

namespace nq::consortium {
namespace {

using testing::FixedEvent;
using testing::FixedEventBytes;
using testing::FixedSeed;

// Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would shift to a
// negative table index. Byte 0xA7 gives d[10] and d[7], so "a7".
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The independent verifier's verdict on `sig` and `pub` over `message` made
// with the fixed seed: "ok" or its complaint.
std::string PythonCheck(const std::string& message, const SignedEvent& s) {
  std::string path = (std::filesystem::temp_directory_path() / "nq-ed25519-XXXXXX").string();
  // mkstemp replaces the X's inside path itself and creates the file, so the name is unique even
  // when test processes run side by side.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  // The temporary stream is flushed and closed at the end of this statement, so the script started
  // below reads the complete message.
  std::ofstream(path, std::ios::binary) << message;
  // The -I switch keeps Python clear of environment variables and user packages. Standard error is
  // merged into the output so that a traceback becomes the returned complaint.
  const std::string cmd = std::string("/usr/bin/python3 -I ") + NQ_CONSORTIUM_TEST_DIR + "/ed25519_check.py " +
                          Hex(FixedSeed()) + " " + path + " " + s.signature + " " + s.sender_public_key + " 2>&1";
  std::string out;
  // If the process cannot be started, the result stays empty, which differs from "ok" and fails
  // the calling test.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(path.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Ed25519 signatures are deterministic, so this key over the same bytes gives the same signature
// on each run.
std::shared_ptr<const ed25519::PrivateKey> FixedKey() { return ed25519::PrivateKey::FromSeed(FixedSeed()).value(); }

TEST(CanonicalEvent, FixedVectorBytesAndSignature) {
  const Event e = FixedEvent();
  EXPECT_EQ(e.payload, testing::kFixedPayload);
  auto bytes = EncodeEvent(e);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, FixedEventBytes());

  auto s = Sign(e, *FixedKey());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Base64 writes 4 characters per started group of 3 bytes: a 64-byte signature becomes 88
  // characters, a 32-byte key 44.
  EXPECT_EQ(s->signature.size(), 88u);
  EXPECT_EQ(s->sender_public_key.size(), 44u);
  EXPECT_EQ(PythonCheck(*bytes, *s), "ok");
  // Verify returns an Error, which tests false when there is none, so EXPECT_FALSE means the
  // signature holds.
  EXPECT_FALSE(Verify(*s));

  // Stored form: no broker_signature key while there is none.
  auto stored = EncodeSignedEvent(*s);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "{\"event\":" + FixedEventBytes() + ",\"signature\":\"" + s->signature +
                         "\",\"sender_public_key\":\"" + s->sender_public_key + "\"}");
  s->broker_signature = "cosigned";
  // The closing brace in the pattern pins the broker's signature as the last key.
  EXPECT_NE(EncodeSignedEvent(*s)->find(",\"broker_signature\":\"cosigned\"}"), std::string::npos);
}

TEST(CanonicalEvent, NumbersAsECMAScriptWritesThem) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows sit at the switches of notation: 1e20 is written out but 1e21 gets an exponent, 1e-6
  // is a plain decimal but 1e-7 is not. The sum 0.1 + 0.2 needs 17 digits to read back as the same
  // double.
  for (const Case& tc : std::vector<Case>{{0.1, "0.1"},
                                          {0, "0"},
                                          {-0.0, "-0"},
                                          {1e21, "1e+21"},
                                          {1e20, "100000000000000000000"},
                                          {1e-7, "1e-7"},
                                          {1e-6, "0.000001"},
                                          {-1.5, "-1.5"},
                                          {123.456, "123.456"},
                                          {2.5e25, "2.5e+25"},
                                          {5e-324, "5e-324"},
                                          {1.7976931348623157e308, "1.7976931348623157e+308"},
                                          {0.1 + 0.2, "0.30000000000000004"},
                                          {42, "42"}}) {
    // AppendNumber adds to the string it is given, so each case starts with an empty one.
    std::string out;
    canonical::AppendNumber(out, tc.v);
    EXPECT_EQ(out, tc.want) << tc.v;
  }
  std::string out;
  // JSON has no form for NaN, so AppendValue must return an error; a true Error means failure.
  EXPECT_TRUE(canonical::AppendValue(out, nlohmann::json(std::numeric_limits<double>::quiet_NaN())));
}

TEST(CanonicalEvent, RawPayloadIsCompactedAndKeepsUnknownKeys) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // White space goes only outside strings. Raw angle brackets, ampersands and the two Unicode line
  // separators become escapes, while escapes already there keep their letter case. Key order and
  // number text such as 1.50 stay, which parsing and printing again would lose.
  for (const Case& tc : std::vector<Case>{
           {" { \"zz\" : 1 ,\n \"aa\" : [ 1 , 2 ] } ", R"({"zz":1,"aa":[1,2]})"},
           {R"({"s":"a < b & c > d"})", R"({"s":"a \u003c b \u0026 c \u003e d"})"},
           {"{\"s\":\"x\xe2\x80\xa8y\xe2\x80\xa9\"}", R"({"s":"x\u2028y\u2029"})"},
           {R"({"s":"kept \u003C \" \\ as sent"})", R"({"s":"kept \u003C \" \\ as sent"})"},
           {"[ \"a b\" , 1.50 , -0 ]", R"(["a b",1.50,-0])"}}) {
    auto got = canonical::CompactRaw(tc.raw);
    ASSERT_TRUE(got.ok()) << tc.raw;
    EXPECT_EQ(*got, tc.want) << tc.raw;
  }
  EXPECT_FALSE(canonical::CompactRaw("{\"a\":").ok());
  // The 200 brackets are balanced, so this is valid JSON and is refused for its nesting depth.
  EXPECT_FALSE(canonical::CompactRaw(std::string(200, '[') + std::string(200, ']')).ok());
}

// What a receiver gets: the sender's JSON, maybe laid out otherwise, with a
// payload key this build does not know.
TEST(CanonicalEvent, ReceiverReencodesTheTextItGot) {
  Event e = FixedEvent();
  // The z before a and the raw "<" are deliberate: sorting the keys or escaping differently on the
  // receiving side would change the signed bytes.
  e.payload = R"({"node_type_name":"hbi","future_key":{"z":1,"a":"<"},"tlp":"white","status":"active"})";
  auto s = Sign(e, *FixedKey());
  ASSERT_TRUE(s.ok());
  const std::string text = EncodeSignedEvent(*s).value();

  auto back = DecodeSignedEvent(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_FALSE(Verify(*back));
  // Decoding and encoding again must give the identical text, including the payload key this build
  // does not know.
  EXPECT_EQ(EncodeSignedEvent(*back).value(), text);

  // Laid out with white space and top-level keys in another order: same bytes.
  std::string spaced = "{ \"sender_public_key\" : \"" + s->sender_public_key + "\", \"signature\": \"" + s->signature +
                       "\", \"event\": {\"payload\": { \"node_type_name\": \"hbi\", \"future_key\": {\"z\": 1, "
                       "\"a\": \"<\"}, \"tlp\": \"white\", \"status\": \"active\" }, \"timestamp\": \"" +
                       e.timestamp + "\", \"nonce\": \"" + e.nonce + "\", \"sender_id\": \"" + e.sender_id.String() +
                       "\", \"consortium_id\": \"" + e.consortium_id.String() + "\", \"event_id\": \"" +
                       e.event_id.String() + "\", \"type\": \"share\", \"version\": 1}}";
  // The event's own keys are written in a fixed order whatever order they arrive in, while the
  // payload keeps the order received and loses its white space. Both together restore the signed
  // bytes.
  auto relaid = DecodeSignedEvent(spaced);
  ASSERT_TRUE(relaid.ok()) << relaid.error().Message();
  EXPECT_FALSE(Verify(*relaid));

  // Changed content, payload key order or escaping: the signature no longer holds.
  auto tampered = [&](const std::string& from, const std::string& to) {
    // Works on a copy, so each change is made to the intact text and not on top of an earlier one.
    std::string t = text;
    const size_t at = t.find(from);
    // Ensures the change really happens; a pattern missing from the text would mean nothing was
    // altered.
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    auto d = DecodeSignedEvent(t);
    EXPECT_TRUE(d.ok()) << t;
    // A decoding error is returned as well, so the expected text below also shows that the altered
    // event still parsed and failed at the signature.
    return d.ok() ? Verify(*d).Message() : d.error().Message();
  };
  EXPECT_EQ(tampered("\"tlp\":\"white\"", "\"tlp\":\"amber\""), "signature verification failed");
  // The same JSON value with its two keys swapped: the signature covers bytes, not meaning.
  EXPECT_EQ(tampered("{\"z\":1,\"a\":\"\\u003c\"}", "{\"a\":\"\\u003c\",\"z\":1}"), "signature verification failed");
  // Both spellings denote the same character, but compaction keeps the escape as sent, so the
  // bytes differ.
  EXPECT_EQ(tampered("\\u003c", "\\u003C"), "signature verification failed");
  EXPECT_EQ(tampered("2026-03-01T08:15:30Z", "2026-03-01T08:15:31Z"), "signature verification failed");
}

TEST(CanonicalEvent, VerifyRefusesMalformedKeysAndSignatures) {
  auto s = Sign(FixedEvent(), *FixedKey()).value();
  for (size_t n : {31u, 33u}) {
    SignedEvent bad = s;
    // Well-formed base64 of one byte too few or too many for a 32-byte key, so decoding succeeds
    // and the length check is what answers.
    bad.sender_public_key = Base64(std::string(n, 'k'));
    EXPECT_EQ(Verify(bad).Message(), "invalid public key length: " + std::to_string(n));
  }
  SignedEvent bad_sig = s;
  bad_sig.signature = "not base64!";
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // decoder's own wording after it is left open.
  EXPECT_EQ(Verify(bad_sig).Message().rfind("decode signature: ", 0), 0u) << Verify(bad_sig).Message();
  SignedEvent bad_key = s;
  bad_key.sender_public_key = "%%%";
  EXPECT_EQ(Verify(bad_key).Message().rfind("decode public key: ", 0), 0u);
  SignedEvent other_key = s;
  // A real key from another seed passes the decoding and length checks, so the refusal comes from
  // the signature check itself.
  auto pub = ed25519::PrivateKey::FromSeed(std::string(32, '\x07')).value()->Public();
  other_key.sender_public_key = Base64(std::string(reinterpret_cast<const char*>(pub.data()), 32));
  EXPECT_EQ(Verify(other_key).Message(), "signature verification failed");
}

TEST(NewEventDraws, FreshIdsAndNoncesAndFailsWithoutRandomness) {
  auto a = NewEvent(kLeave, ToJSON(LeavePayload{Uuid::New(), ""}), Uuid::New(), Uuid::New());
  auto b = NewEvent(kLeave, ToJSON(LeavePayload{Uuid::New(), "moving on"}), Uuid::New(), Uuid::New());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->event_id, b->event_id);
  EXPECT_NE(a->nonce, b->nonce);
  for (const Event* e : {&*a, &*b}) {
    // A nonce of 16 random bytes encodes to 22 significant characters plus two of padding.
    EXPECT_EQ(e->nonce.size(), 24u);
    EXPECT_EQ(e->nonce.substr(22), "==");
    EXPECT_EQ(e->version, 1);
    // Twenty characters is the length of 2026-03-01T08:15:30Z: whole seconds with no fraction, in
    // UTC.
    EXPECT_EQ(e->timestamp.size(), 20u) << e->timestamp;
    EXPECT_EQ(e->timestamp.back(), 'Z');
  }
  // An empty reason leaves out the key altogether instead of writing an empty string.
  EXPECT_EQ(a->payload.find("reason"), std::string::npos);
  EXPECT_NE(b->payload.find(R"("reason":"moving on")"), std::string::npos);

  // Stands in for the random source and fails on the first draw. That draw is the event id, so the
  // message names it; the encoding used for random text is checked separately below.
  const RandomFill broken = [](uint8_t*, size_t) { return NewError("the secure random source failed"); };
  auto none = NewEvent(kLeave, ToJSON(LeavePayload{}), Uuid(), Uuid(), broken);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "drawing event id: the secure random source failed");
  EXPECT_FALSE(Base64Random(16, broken).ok());

  // NewEvent takes the payload as a Result, so ToJSON's outcome can be passed straight in and its
  // failure comes back with a prefix.
  auto unwritable = NewEvent(kShare, Result<std::string>(NewError("json: unsupported value")), Uuid(), Uuid());
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().Message(), "marshal payload: json: unsupported value");
}

TEST(PayloadRecords, KeysInDeclarationOrderAndEmptyOnesLeftOut) {
  const Uuid a = Uuid::MustParse("00000000-0000-4000-8000-00000000000a");
  const Uuid b = Uuid::MustParse("00000000-0000-4000-8000-00000000000b");
  // The description is empty yet written, unlike an empty reason: leaving out is decided field by
  // field, and the signed bytes depend on it.
  EXPECT_EQ(ToJSON(GenesisPayload{"N", "n", "", a.String()}).value(),
            R"({"name":"N","slug":"n","description":"","creator_tenant_id":"00000000-0000-4000-8000-00000000000a"})");
  // An unset invitee is written as the all-zero id, not dropped.
  EXPECT_EQ(ToJSON(InvitePayload{a, Uuid(), b, "2026-03-08T08:15:30Z"}).value(),
            R"({"invite_id":"00000000-0000-4000-8000-00000000000a","invitee_tenant_id":"00000000-0000-0000-0000-000000000000",)"
            R"("invited_by_user_id":"00000000-0000-4000-8000-00000000000b","expires_at":"2026-03-08T08:15:30Z"})");
  EXPECT_EQ(ToJSON(RemovalPayload{a, b, ""}).value(),
            R"({"removed_tenant_id":"00000000-0000-4000-8000-00000000000a","removed_by_user_id":"00000000-0000-4000-8000-00000000000b"})");
  EXPECT_EQ(ToJSON(DissolutionPayload{b, "done"}).value(),
            R"({"dissolved_by_user_id":"00000000-0000-4000-8000-00000000000b","reason":"done"})");
  // Empty keys in an acceptance are written as empty strings.
  EXPECT_EQ(ToJSON(AcceptancePayload{a, "", ""}).value(),
            R"({"invite_id":"00000000-0000-4000-8000-00000000000a","signing_public_key":"","encryption_public_key":""})");
  // A share with few fields set: those left unset do not appear at all, and the others keep their
  // declared order.
  SharePayload bare;
  bare.node_type_name = "nbi";
  bare.node_id = a;
  bare.tlp = "white";
  bare.status = "retracted";
  bare.retraction_reason = "wrong";
  EXPECT_EQ(ToJSON(bare).value(), R"({"node_type_name":"nbi","node_id":"00000000-0000-4000-8000-00000000000a",)"
                                  R"("tlp":"white","status":"retracted","retraction_reason":"wrong"})");
}

}  // namespace
}  // namespace nq::consortium
