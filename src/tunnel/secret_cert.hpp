// OpenSSL key and certificate handles used by the tunnel's TLS settings.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "tunnel/secret.hpp"

namespace veloway::tunnel {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The identity key as an OpenSSL key.
Result<PKeyPtr> identityKey(const Secret& secret);

// A version-3 certificate for `key` that signs itself: serial 1, subject and
// issuer common name "tarnwick", one DNS name "tarnwick", valid from an hour
// before `now` to 365 days after it. Ed25519 keys sign without a separate
// digest; other key types sign with SHA-256.
Result<X509Ptr> selfSignedCertificate(EVP_PKEY* key, std::chrono::system_clock::time_point now);

// The text of the most recent OpenSSL error on this thread (and clears the
// queue), or `fallback` when there is none.
std::string opensslErrorText(std::string_view fallback);

}  // namespace veloway::tunnel
