// Owning handles for the OpenSSL objects this directory uses, and the text of
// the thread's last OpenSSL error.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace nq::acme {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Shared owners (one reference each) of objects that several threads read.
std::shared_ptr<EVP_PKEY> SharePkey(PkeyPtr p);
std::shared_ptr<X509> ShareX509(X509Ptr p);

// "what: <OpenSSL reason>", clearing the thread's error queue.
std::string OpensslError(const std::string& what);

}  // namespace nq::acme
