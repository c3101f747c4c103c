#include "obs/client_errors.h"

#include "core/mutex.h"
#include "core/strings.h"
#include "core/logger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

namespace nq::obs {
namespace {

constexpr std::string_view kMask = "[REDACTED]";

struct Secrets {
  nq::Mutex mu;
  std::vector<std::string> values GUARDED_BY(mu);
};
Secrets& Registered() {
  static Secrets s;
  return s;
}

bool IsValueEnd(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == ',' || c == ';' || c == '"' || c == '\''; }

// "scheme://user:password@host" → "scheme://user:[REDACTED]@host".
void ScrubUrlPasswords(std::string& s) {
  size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '@' && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    if (end < s.size() && s[end] == '@') {
      size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < end) {
        s.replace(colon + 1, end - colon - 1, kMask);
        end = colon + 1 + kMask.size();
      }
    }
    pos = end;
  }
}

// key=value and key: value pairs whose key names a secret.
void ScrubKeyValues(std::string& s) {
  static const std::array<std::string_view, 12> kKeys = {
      "password", "passwd",  "pwd",         "secret",     "token",         "sslkey",
      "sslpassword", "api_key", "apikey", "private_key", "access_key", "client_secret"};
  std::string lower = strings::Lower(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (std::string_view k : kKeys) {
      if (lower.compare(i, k.size(), k) != 0) continue;
      // The key must start a word.
      if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_' || s[i - 1] == '-')) continue;
      size_t j = i + k.size();
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;  // "password_hash", "secret_key"
      size_t sep = j;
      while (sep < s.size() && s[sep] == ' ') ++sep;
      if (sep >= s.size() || (s[sep] != '=' && s[sep] != ':')) continue;
      size_t v = sep + 1;
      while (v < s.size() && s[v] == ' ') ++v;
      size_t quote = (v < s.size() && (s[v] == '\'' || s[v] == '"')) ? v : std::string::npos;
      size_t vend = v;
      if (quote != std::string::npos) {
        vend = s.find(s[quote], quote + 1);
        vend = vend == std::string::npos ? s.size() : vend + 1;
      } else {
        while (vend < s.size() && !IsValueEnd(s[vend])) ++vend;
      }
      if (vend == v) continue;
      out.append(s, i, v - i);
      out += kMask;
      i = vend;
      matched = true;
      break;
    }
    if (!matched) out += s[i++];
  }
  s = std::move(out);
}

void ScrubBearer(std::string& s) {
  std::string lower = strings::Lower(s);
  size_t pos = 0;
  while ((pos = lower.find("bearer ", pos)) != std::string::npos) {
    size_t v = pos + 7;
    size_t end = v;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != '"') ++end;
    if (end > v) {
      s.replace(v, end - v, kMask);
      lower.replace(v, end - v, kMask);
    }
    pos = v + 1;
  }
}

}  // namespace

void RegisterSecret(std::string secret) {
  if (secret.empty()) return;
  auto& r = Registered();
  nq::MutexLock lock(r.mu);
  if (std::find(r.values.begin(), r.values.end(), secret) == r.values.end()) r.values.push_back(std::move(secret));
}

std::string ScrubSecrets(std::string_view text) {
  std::string s(text);
  {
    auto& r = Registered();
    nq::MutexLock lock(r.mu);
    for (const auto& secret : r.values) {
      size_t pos = 0;
      while ((pos = s.find(secret, pos)) != std::string::npos) {
        s.replace(pos, secret.size(), kMask);
        pos += kMask.size();
      }
    }
  }
  ScrubUrlPasswords(s);
  ScrubKeyValues(s);
  ScrubBearer(s);
  return s;
}

std::string ScrubText(std::string_view text) { return ScrubSecrets(text); }

void AnswerError(http::Ctx& c, const Error& err) {
  http::RenderError(c, err, &ScrubText);
  if (c.StatusCode() < 500) return;
  NoteServerFailure(c, err);
}

void NoteServerFailure(http::Ctx& c, const Error& err) {
  const int status = c.StatusCode();
  FailureNote note{ScrubSecrets(http::CauseText(err)), KindName(err.Kind())};
  if (const bool* logged = c.Locals(kAccessLogged); logged && *logged) {
    c.Locals(kFailureNote, std::move(note));
    return;
  }
  // No access log for this request: the entry is written here (FromCtx adds
  // the request id). Texts are scrubbed as answers are.
  logger::FromCtx(c.RequestContext())
      .Error("request failed", {logger::String("error", note.cause), logger::String("kind", note.kind),
                                logger::Int("status", status),
                                logger::String("method", std::string(c.Method())),
                                logger::String("path", std::string(c.Path()))});
}

}  // namespace nq::obs
