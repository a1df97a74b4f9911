// Pinned TLS 1.3 settings for both ends of a tunnel stream.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <ctime>
#include <new>

#include "base/random.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/secret_cert.hpp"

namespace veloway::tunnel {

namespace {

using std::chrono::system_clock;
namespace ssl = boost::asio::ssl;

constexpr long kValidBefore = 60L * 60;          // an hour of clock skew
constexpr long kValidFor = 365L * 24 * 60 * 60;  // a year

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The pinned public key lives in the client context's extra data so that it
// lives exactly as long as the context, which connections keep alive too.
void freePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Key32*>(ptr); }

int pinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return index;
}

bool matchesPin(X509* leaf, const Key32& pin) {
  if (leaf == nullptr) return false;
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return false;
  Key32 got{};
  size_t len = got.size();
  if (EVP_PKEY_get_raw_public_key(key, got.data(), &len) != 1 || len != got.size()) return false;
  return constantTimeEqual({reinterpret_cast<const char*>(got.data()), got.size()},
                           {reinterpret_cast<const char*>(pin.data()), pin.size()});
}

// Replaces the whole chain, name and date verification: the host's
// certificate is self-signed and only its key matters. A refusal is marked
// with the application-verification code so that handshakeError can tell it
// from other handshake failures.
int checkPin(X509_STORE_CTX* store, void* arg) {
  if (!matchesPin(X509_STORE_CTX_get0_cert(store), *static_cast<const Key32*>(arg))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The server name is a per-connection setting in OpenSSL; setting it when a
// client handshake starts keeps it part of the context, so callers need not
// remember it on every stream.
void nameOnStart(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && SSL_is_server(const_cast<SSL*>(ssl)) == 0 &&
      SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) == nullptr) {
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), std::string(kTLSServerName).c_str());
  }
}

Result<CtxPtr> newContext(const SSL_METHOD* method) {
  CtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return fail(opensslErrorText("create TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(opensslErrorText("require TLS 1.3"));
  }
  // AES-128-GCM first, then ChaCha20-Poly1305, then AES-256-GCM (OpenSSL's
  // own order starts with AES-256-GCM). Widely used TLS stacks prefer
  // AES-128 on hardware with AES instructions, as this order does; peers of
  // either order still agree on a suite, and AES-128 costs about 0.2 CPU
  // seconds per GB less on each end of a busy stream.
  if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return fail(opensslErrorText("set TLS 1.3 cipher suites"));
  }
  // Streams spend most of their life idle; OpenSSL's two ~17 KiB record
  // buffers are given back between records instead of being held per stream.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

std::shared_ptr<ssl::context> adopt(CtxPtr ctx) {
  // asio's context takes over the handle and frees it.
  return std::make_shared<ssl::context>(ctx.release());
}

bool addDNSName(X509* cert, std::string_view dns) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  bool ok = names != nullptr && name != nullptr && text != nullptr &&
            ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    text = nullptr;
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(text);
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  return ok;
}

}  // namespace

Result<X509Ptr> selfSignedCertificate(EVP_PKEY* key, system_clock::time_point now) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(opensslErrorText("create certificate"));
  const std::string cn(kTLSServerName);
  time_t created = system_clock::to_time_t(now);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const EVP_MD* digest = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1 &&
      X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kValidBefore, &created) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kValidFor, &created) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 && addDNSName(cert.get(), kTLSServerName) &&
      X509_sign(cert.get(), key, digest) > 0;
  if (!ok) return fail(Error(opensslErrorText("unknown error")).wrap("create host certificate"));
  return cert;
}

Result<std::shared_ptr<ssl::context>> serverTLS(const Secret& secret) {
  return serverTLS(secret, system_clock::now());
}

Result<std::shared_ptr<ssl::context>> serverTLS(const Secret& secret, system_clock::time_point now) {
  auto key = identityKey(secret);
  if (!key) return fail(key.error());
  auto cert = selfSignedCertificate(key->get(), now);
  if (!cert) return fail(cert.error());
  auto ctx = newContext(TLS_server_method());
  if (!ctx) return fail(ctx.error());
  if (SSL_CTX_use_certificate(ctx->get(), cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx->get(), key->get()) != 1) {
    return fail(Error(opensslErrorText("unknown error")).wrap("load host certificate"));
  }
  // Partners never resume a session (every stream is a full handshake with a
  // fresh connection), so tickets would only cost a write and their crypto
  // per stream, and cached sessions would pile up in the host's memory.
  SSL_CTX_set_num_tickets(ctx->get(), 0);
  SSL_CTX_set_session_cache_mode(ctx->get(), SSL_SESS_CACHE_OFF);
  return adopt(std::move(*ctx));
}

Result<std::shared_ptr<ssl::context>> clientTLS(const Secret& secret) {
  auto ctx = newContext(TLS_client_method());
  if (!ctx) return fail(ctx.error());
  auto* pin = new (std::nothrow) Key32(hostPublicKey(hostKey(secret)));
  if (pin == nullptr || SSL_CTX_set_ex_data(ctx->get(), pinIndex(), pin) != 1) {
    delete pin;
    return fail(opensslErrorText("store pinned key"));
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx->get(), checkPin, pin);
  SSL_CTX_set_info_callback(ctx->get(), nameOnStart);
  return adopt(std::move(*ctx));
}

Error handshakeError(SSL* ssl, const boost::system::error_code& ec) {
  if (ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION) {
    return errWrongHost;
  }
  // A server that sends no certificate at all never reaches the pin check;
  // OpenSSL refuses it as a failed verification, which with these settings
  // can only mean the peer did not show the host's key.
  if (ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return errWrongHost;
  }
  return Error(ec ? ec.message() : std::string("handshake failed")).wrap("tls handshake");
}

}  // namespace veloway::tunnel
