/*
 * Builds error values and their texts. The constructors all produce a SimpleError, differing in
 * whether it has a cause and a kind of its own. Causes form a chain through Unwrap, which Error's
 * Kind, As and Is walk from the outside in.
 */
#include "core/error.h"

namespace nq {

// The empty Error ends the walk along the chain.
Error ErrorBase::Unwrap() const { return Error(); }

Error NewError(std::string msg) {
  return Error(std::make_shared<SimpleError>(std::move(msg), Error()));
}

Error NewError(ErrorKind kind, std::string msg) {
  return Error(std::make_shared<SimpleError>(std::move(msg), Error(), kind));
}

Error WithKind(ErrorKind kind, Error cause) {
  // The text is copied first because the next line moves the cause away. Over a kNotFound cause,
  // kConflict wins since Kind() stops at the outermost kind, while Is and As still reach the
  // cause.
  std::string text = cause.Message();
  return Error(std::make_shared<SimpleError>(std::move(text), std::move(cause), kind));
}

const char* KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kNone: return "none";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kInvalidInput: return "invalid_input";
    case ErrorKind::kUnauthenticated: return "unauthenticated";
    case ErrorKind::kForbidden: return "forbidden";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kTooManyRequests: return "too_many_requests";
    case ErrorKind::kUnprocessable: return "unprocessable";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kInternal: return "internal";
  }
  return "internal";
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.Message();
  // No kind is set here, so the cause's kind shows through.
  return Error(std::make_shared<SimpleError>(std::move(text), std::move(cause)));
}

Error WrapWithText(Error cause, std::string text) {
  return Error(std::make_shared<SimpleError>(std::move(text), std::move(cause)));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up don't turn negative and pass the control test below;
    // they are copied unchanged. Byte 0x1b becomes \x1b.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace nq
