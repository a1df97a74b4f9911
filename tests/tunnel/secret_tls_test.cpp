// Pinned TLS 1.3 handshakes and the stream proof between real OpenSSL peers
// over a local socket pair.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/secret_cert.hpp"

namespace veloway::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Stream = ssl::stream<asio::local::stream_protocol::socket>;
using std::chrono::system_clock;
using Ctx = std::shared_ptr<ssl::context>;

constexpr auto kDay = std::chrono::hours(24);

// Unwraps a context, or records a failure and returns null. ASSERT_TRUE cannot be used here, since
// it returns nothing and this function returns a value; the caller has to check the pointer before
// using it. The message is evaluated only on failure, when there is an error to read.
Ctx must(Result<Ctx> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(nullptr);
}

// The arguments after the type are variadic and depend on it: a size_t bit count for RSA, a curve
// name for EC, none for ED25519. The count is spelled size_t{2048} because a plain int would be
// passed with the wrong type. The result is null when generation fails.
PKeyPtr generateKey(const char* type) {
  if (std::string_view(type) == "RSA") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (std::string_view(type) == "EC") return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// A server context that presents a certificate for `key`, optionally limited
// to an older protocol version.
Ctx serverWithKey(EVP_PKEY* key, int maxVersion = 0) {
  // Built by hand rather than by serverTLS, so that the tests can present keys that do not come
  // from a secret.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  auto cert = selfSignedCertificate(key, system_clock::now());
  EXPECT_TRUE(cert.has_value());
  SSL_CTX* h = ctx->native_handle();
  // The context takes its own references to the certificate and the key, so `cert` may go at the
  // end of this function and the caller keeps its key.
  EXPECT_EQ(SSL_CTX_use_certificate(h, cert->get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(h, key), 1);
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(h, maxVersion);
  return ctx;
}

// What both ends saw of one connection. An error code stays clear and an optional stays empty when
// its step was not reached, so a missing proof means that this end did not finish its handshake or
// could not compute the proof.
struct Outcome {
  boost::system::error_code clientEc, serverEc;
  std::optional<Error> clientErr;  // handshakeError when the client failed
  std::optional<Proof> clientProof, serverProof;
  std::string serverName;          // what the client asked for
  bool proofAccepted = false;      // the server read the client's proof and found it equal
};

// One stream: both handshakes, then the client sends its proof (with
// `clientSecret`) as the first application data and the server checks it
// against its own (with `serverSecret`).
Outcome connect(ssl::context& server, ssl::context& client, const Secret& serverSecret,
                const Secret& clientSecret) {
  // Both ends run on this one thread, and the handlers hold references to the locals below. That
  // works because io.run() returns only when no handler is left. Calls share nothing but the
  // contexts passed in, so several threads can call this at once.
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Stream srv(std::move(a), server), cli(std::move(b), client);
  Outcome out;
  Proof received{};
  srv.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
    out.serverEc = ec;
    if (ec) return;
    if (const char* name = SSL_get_servername(srv.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      out.serverName = name;
    }
    // Without a proof of its own the server still reads, but the check below then turns out false.
    auto p = proof(serverSecret, srv.native_handle());
    if (p) out.serverProof = *p;
    // async_read completes when the whole Proof has arrived or the connection fails. The error is
    // checked first, so a partly filled buffer is never compared.
    asio::async_read(srv, asio::buffer(received), [&](boost::system::error_code ec, size_t) {
      out.proofAccepted = !ec && out.serverProof && proofEqual(received, *out.serverProof);
    });
  });
  cli.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
    out.clientEc = ec;
    if (ec) {
      // The error is taken from the SSL object before the socket is closed. Closing then makes
      // sure that the server's side ends too; if it kept waiting for the client, io.run() would
      // not return.
      out.clientErr = handshakeError(cli.native_handle(), ec);
      cli.next_layer().close();
      return;
    }
    auto p = proof(clientSecret, cli.native_handle());
    if (!p) {
      cli.next_layer().close();  // the server's read must not wait forever
      return;
    }
    out.clientProof = *p;
    // Writes from out.clientProof and not from the local `p`, because the buffer has to live until
    // the write is done and `p` is gone when this handler returns.
    asio::async_write(cli, asio::buffer(*out.clientProof), [](boost::system::error_code, size_t) {});
  });
  io.run();
  return out;
}

// The usual case: both ends hold the same secret.
Outcome connect(ssl::context& server, ssl::context& client, const Secret& secret) {
  return connect(server, client, secret, secret);
}

TEST(PinnedTLS, PartnerAcceptsOnlyTheSecretsKey) {
  const Secret secret = NewSecret();
  const Secret other = NewSecret();
  PKeyPtr rsa = generateKey("RSA"), ecdsa = generateKey("EC"), ed = generateKey("ED25519");
  ASSERT_TRUE(rsa && ecdsa && ed);
  struct Case {
    std::string name;
    Ctx server;
    bool accepted;
  };
  // A certificate is valid for 365 days, so one made 400 days ago ran out 35 days ago, and one
  // made for 30 days ahead is not valid yet. Both are accepted, since the key decides and not the
  // dates; a wrong clock on either end does not keep a partner out. The other rows have a
  // different key, of the right type or of another.
  const Case cases[] = {
      {"current certificate", must(serverTLS(secret)), true},
      {"expired certificate, right key", must(serverTLS(secret, system_clock::now() - 400 * kDay)), true},
      {"not yet valid certificate, right key", must(serverTLS(secret, system_clock::now() + 30 * kDay)), true},
      {"key of another secret", must(serverTLS(other)), false},
      {"unrelated Ed25519 key", serverWithKey(ed.get()), false},
      {"RSA key", serverWithKey(rsa.get()), false},
      {"ECDSA key", serverWithKey(ecdsa.get()), false},
  };
  // Each case gets a fresh client context, so that nothing kept from an earlier handshake can
  // affect the next.
  for (const auto& c : cases) {
    Ctx client = must(clientTLS(secret));
    ASSERT_TRUE(c.server && client);
    Outcome got = connect(*c.server, *client, secret);
    if (c.accepted) {
      EXPECT_FALSE(got.clientEc) << c.name << ": " << got.clientEc.message();
      EXPECT_FALSE(got.serverEc) << c.name << ": " << got.serverEc.message();
      EXPECT_TRUE(got.proofAccepted) << c.name;
      EXPECT_EQ(got.serverName, "tarnwick") << c.name;
    } else {
      ASSERT_TRUE(got.clientErr.has_value()) << c.name;
      // A wrong key has to be reported as the wrong host whatever its type, not as a general TLS
      // failure.
      EXPECT_TRUE(got.clientErr->is(errWrongHost)) << c.name << ": " << got.clientErr->message();
      EXPECT_EQ(got.clientErr->message(), "tunnel peer is not the room host") << c.name;
      // The refusal reaches the server as well: its handshake fails, so it never computes a proof
      // or waits for one.
      EXPECT_TRUE(got.serverEc) << c.name;
      EXPECT_FALSE(got.serverProof.has_value()) << c.name;
    }
  }
}

TEST(PinnedTLS, OlderProtocolVersionsAreRefusedBothWays) {
  const Secret secret = NewSecret();
  auto key = identityKey(secret);
  ASSERT_TRUE(key.has_value());

  // This server has the right identity key, so that the protocol version is the only reason left
  // to refuse it.
  Ctx oldServer = serverWithKey(key->get(), TLS1_2_VERSION);
  Ctx pinnedClient = must(clientTLS(secret));
  Ctx pinnedServer = must(serverTLS(secret));
  auto oldClient = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(oldClient->native_handle(), TLS1_2_VERSION);
  // The old client checks no certificate. If the connection fails, it is not because this client
  // turned the host down.
  oldClient->set_verify_mode(ssl::verify_none);

  struct Case {
    std::string name;
    Ctx server, client;
  };
  const Case cases[] = {
      {"TLS 1.2 host", oldServer, pinnedClient},
      {"TLS 1.2 partner", pinnedServer, oldClient},
  };
  for (const auto& c : cases) {
    Outcome got = connect(*c.server, *c.client, secret);
    EXPECT_TRUE(got.clientEc) << c.name;
    EXPECT_TRUE(got.serverEc) << c.name;
    EXPECT_FALSE(got.proofAccepted) << c.name;
    // handshakeError is meant for the pinned client, so its result is checked only there. A
    // version mismatch has to read as a handshake failure, because errWrongHost would tell the
    // user that somebody else answered.
    if (got.clientErr && c.client == pinnedClient) {
      EXPECT_FALSE(got.clientErr->is(errWrongHost)) << c.name;
      EXPECT_TRUE(got.clientErr->message().starts_with("tls handshake: ")) << got.clientErr->message();
    }
  }
}

// A provider shares one server context between all its streams, which run on
// several threads; a consumer may share its client context the same way.
TEST(PinnedTLS, ContextsServeStreamsOnManyThreadsAtOnce) {
  const Secret secret = NewSecret();
  Ctx server = must(serverTLS(secret));
  Ctx client = must(clientTLS(secret));
  // The threads only count successes, and the check follows once all are joined: 4 threads with 5
  // connections each make 20. Joining also keeps the captured locals alive for as long as the
  // threads use them.
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (connect(*server, *client, secret).proofAccepted) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 20);
}

TEST(StreamProof, BindsSecretAndConnection) {
  const Secret secret = NewSecret();
  const Secret other = NewSecret();
  Ctx server = must(serverTLS(secret));
  Ctx client = must(clientTLS(secret));
  // A peer that skips the pin check but lacks the secret.
  auto unpinned = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Without verification this client completes the handshake with any host, so the proof is all
  // that can give it away.
  unpinned->set_verify_mode(ssl::verify_none);

  struct Case {
    std::string name;
    Ctx client;
    Secret clientSecret;
    bool accepted;
  };
  const Case cases[] = {
      {"partner with the secret", client, secret, true},
      {"peer without the secret", unpinned, other, false},
  };
  for (const auto& c : cases) {
    Outcome got = connect(*server, *c.client, secret, c.clientSecret);
    // The handshake succeeds in both rows, which leaves the proof as the only difference between
    // them.
    ASSERT_FALSE(got.clientEc) << c.name << ": " << got.clientEc.message();
    ASSERT_TRUE(got.clientProof && got.serverProof) << c.name;
    // Compares the proofs as each end computed them; the next line checks that the server came to
    // the same answer from the bytes it received.
    EXPECT_EQ(proofEqual(*got.clientProof, *got.serverProof), c.accepted) << c.name;
    EXPECT_EQ(got.proofAccepted, c.accepted) << c.name;
  }

  // Replaying one connection's proof on another gets nowhere.
  Outcome first = connect(*server, *client, secret);
  Outcome second = connect(*server, *client, secret);
  ASSERT_TRUE(first.clientProof && second.serverProof);
  // Both connections use the same secret and the same contexts, so only the connection itself can
  // make the proofs differ. This is what makes a captured proof useless elsewhere.
  EXPECT_FALSE(proofEqual(*first.clientProof, *second.serverProof));
}

TEST(StreamProof, NeedsAFinishedHandshake) {
  Ctx client = must(clientTLS(NewSecret()));
  // An SSL object that has never been connected. There is no session yet to bind a proof to, so
  // proof() has to return an error and not some bytes.
  SSL* fresh = SSL_new(client->native_handle());
  ASSERT_NE(fresh, nullptr);
  auto got = proof(NewSecret(), fresh);
  SSL_free(fresh);
  EXPECT_FALSE(got.has_value());
}

TEST(StreamProof, EqualityLooksAtEveryByte) {
  Proof a{};
  randomFill(a);
  // Flips a single bit near the start, in the middle and at index 31, so a comparison that stops
  // early or skips the tail is noticed.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    Proof b = a;
    b[i] ^= 0x01;
    EXPECT_FALSE(proofEqual(a, b)) << i;
  }
  // Compares with a copy, so that equality has to come from the contents and not from the same
  // address.
  EXPECT_TRUE(proofEqual(a, Proof(a)));
}

TEST(HostCertificate, CarriesTheIdentityKeyAndTheFixedFields) {
  const Secret secret = NewSecret();
  const auto now = system_clock::now();
  Ctx first = must(serverTLS(secret, now));
  // One second is the smallest step that shows in a certificate's dates. The serial number is
  // fixed and Ed25519 signatures are deterministic, so with an equal time both certificates would
  // be identical and the comparison near the end would fail.
  Ctx second = must(serverTLS(secret, now + std::chrono::seconds(1)));
  ASSERT_TRUE(first && second);
  // get0 functions lend their result: the certificates belong to `first` and `second`, must not be
  // freed here, and stay valid as long as those contexts do.
  X509* cert = SSL_CTX_get0_certificate(first->native_handle());
  X509* later = SSL_CTX_get0_certificate(second->native_handle());
  ASSERT_TRUE(cert && later);

  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "tarnwick");
  // Subject and issuer are the same name, as in any self-signed certificate.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  // Exactly one extension: the single DNS name.
  EXPECT_EQ(X509_get_ext_count(cert), 1);
  // Unlike the get0 calls, this decodes the extension into a new object, which has to be freed
  // below. It returns null when the extension is absent.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  // The string is built with its stated length because an ASN.1 string may contain a zero byte,
  // where reading it as a C string would stop early.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        ASN1_STRING_length(name->d.dNSName)),
            "tarnwick");
  GENERAL_NAMES_free(names);

  // Validity: an hour before creation to 365 days after.
  const time_t created = system_clock::to_time_t(now);
  int days = 0, secs = 0;
  // The certificate's dates count whole seconds, so the reference time is cut to whole seconds too
  // and the differences below come out exact.
  ASN1_TIME* at = ASN1_TIME_set(nullptr, created);
  // ASN1_TIME_diff gives the second time minus the first, split into days and seconds of the same
  // sign. An hour earlier is 0 days and -3600 seconds.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notBefore(cert)), 1);
  EXPECT_EQ(days * 86400 + secs, -3600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days * 86400 + secs, 365 * 86400);
  ASN1_TIME_free(at);

  // The identity key, signing its own certificate with Ed25519.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  // Checked before the raw key is read, since not every key type has a raw form.
  ASSERT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  Key32 raw{};
  size_t len = raw.size();
  // `len` goes in as the size of the buffer and comes back as the number of bytes written.
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub, raw.data(), &len), 1);
  // This equality is what pinning rests on: the partner can work out the host's public key from
  // the secret alone, before it has seen a certificate.
  EXPECT_EQ(raw, hostPublicKey(hostKey(secret)));
  // Verifying with the certificate's own key shows that the signer held the matching private key.
  EXPECT_EQ(X509_verify(cert, pub), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ED25519);

  // A second call makes a different certificate for the same key, and the
  // partner accepts both.
  EXPECT_NE(X509_cmp(cert, later), 0);
  // Same key in a different certificate: a host may make a new one at each start without its
  // partners having to learn anything new.
  EXPECT_EQ(EVP_PKEY_eq(pub, X509_get0_pubkey(later)), 1);
  for (const Ctx& server : {first, second}) {
    Ctx client = must(clientTLS(secret));
    EXPECT_TRUE(connect(*server, *client, secret).proofAccepted);
  }
}

}  // namespace
}  // namespace veloway::tunnel
