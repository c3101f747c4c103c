/*
 * Turns unique OpenSSL handles into shared ones and the thread's error queue into a message.
 */
#include "acme/ossl.h"

#include <openssl/err.h>

namespace nq::acme {

std::shared_ptr<EVP_PKEY> SharePkey(PkeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), PkeyFree{}); }
std::shared_ptr<X509> ShareX509(X509Ptr p) { return std::shared_ptr<X509>(p.release(), X509Free{}); }

std::string OpensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  // Drops the remaining entries, so that a later failure on this thread is not reported with an
  // old reason.
  ERR_clear_error();
  return what + ": " + reason;
}

}  // namespace nq::acme
