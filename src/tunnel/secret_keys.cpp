// Key derivation, the identity key and the stream proof.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/random.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/secret_cert.hpp"

namespace veloway::tunnel {

namespace {

// With fixed input and output lengths these primitives fail only when the
// crypto library itself is broken; nothing sensible can continue then.
[[noreturn]] void brokenInvariant(const char* what) {
  // Reading the error queue here puts OpenSSL's own reason in the last message before the process
  // ends.
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, opensslErrorText("no error text").c_str());
  std::abort();
}

EVP_KDF* hkdf() {
  // Looked up once, even with several threads calling, and kept for the life of the process, so
  // later derivations skip the lookup.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) brokenInvariant("HKDF lookup");
  return kdf;
}

std::string_view asChars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string opensslErrorText(std::string_view fallback) {
  // ERR_get_error hands out the oldest entry first, so draining the queue leaves the newest code
  // here. Zero means the queue was empty.
  unsigned long code = 0;
  while (unsigned long next = ERR_get_error()) code = next;
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Runs HKDF-SHA256 over the secret with the prefix plus the label as info. The same secret and
// label give the same key on both ends, while another label gives an unrelated one, so changing
// either string breaks agreement with a peer that still uses the old one.
Key32 derive(const Secret& secret, std::string_view label) {
  std::string info;
  info.reserve(kDerivationPrefix.size() + label.size());
  info.append(kDerivationPrefix).append(label);

  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  if (ctx == nullptr) brokenInvariant("HKDF context");
  char digest[] = "SHA256";
  Secret ikm = secret;  // OSSL_PARAM wants non-const buffers
  // These entries hold pointers, not copies: digest, ikm and info must stay alive and unchanged
  // until EVP_KDF_derive returns. The digest length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.bytes.data(), ikm.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out{};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  OPENSSL_cleanse(ikm.bytes.data(), ikm.bytes.size());
  if (ok != 1) brokenInvariant("HKDF");
  return out;
}

// Lays the key out as the 32-byte seed followed by its public key from byte 32 on. hostPublicKey
// and identityKey depend on that split.
HostKey hostKey(const Secret& secret) {
  Key32 seed = derive(secret, kIdentityLabel);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) brokenInvariant("Ed25519 key from seed");
  HostKey out{};
  std::copy(seed.begin(), seed.end(), out.begin());
  OPENSSL_cleanse(seed.data(), seed.size());
  size_t pubLen = 32;
  const int ok = EVP_PKEY_get_raw_public_key(key, out.data() + 32, &pubLen);
  EVP_PKEY_free(key);
  if (ok != 1 || pubLen != 32) brokenInvariant("Ed25519 public key");
  return out;
}

Key32 hostPublicKey(const HostKey& key) {
  Key32 pub{};
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

Result<PKeyPtr> identityKey(const Secret& secret) {
  HostKey key = hostKey(secret);
  // Only the seed half is loaded, since OpenSSL computes the public half again from it. It keeps
  // its own copy, so the buffer can be wiped straight away.
  PKeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  OPENSSL_cleanse(key.data(), key.size());
  if (!pkey) return fail(opensslErrorText("load identity key"));
  return pkey;
}

Result<Proof> proof(const Secret& secret, SSL* established) {
  if (established == nullptr || SSL_is_init_finished(established) != 1) {
    // Before the handshake the exporter would happily mix all-zero secrets.
    return fail("stream proof: TLS handshake not finished");
  }
  if (SSL_version(established) != TLS1_3_VERSION) return fail("stream proof: TLS 1.3 required");
  std::array<uint8_t, 32> material{};
  // Both ends of one connection export the same bytes and another connection exports different
  // ones, so a proof made from them is of no use on a second stream.
  if (SSL_export_keying_material(established, material.data(), material.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 1) != 1) {
    return fail(Error(opensslErrorText("keying material export failed")).wrap("stream proof"));
  }
  Key32 key = derive(secret, kProofLabel);
  Proof out{};
  unsigned int len = 0;
  const bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), material.data(),
                       material.size(), out.data(), &len) != nullptr &&
                  len == out.size();
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) brokenInvariant("HMAC-SHA256");
  return out;
}

// A plain == may stop at the first difference and so reveal through timing how much of a guess was
// right.
bool proofEqual(const Proof& a, const Proof& b) { return constantTimeEqual(asChars(a), asChars(b)); }

}  // namespace veloway::tunnel
