// Per-stream crypto set-up of the tunnel on one core: one pinned TLS 1.3
// handshake plus the stream proof on both ends, over an in-memory BIO pair so
// that no socket or relay cost is counted.
//   tunnel_crypto_bench [seconds per mode]
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tunnel/secret.hpp"

namespace {

using namespace veloway::tunnel;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tunnel_crypto_bench: %s\n", what.c_str());
  std::exit(1);
}

bool progressing(SSL* ssl, int rc) {
  if (rc == 1) return true;
  const int err = SSL_get_error(ssl, rc);
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// One stream's worth of crypto: handshake, proof written by the partner and
// checked by the host, and the partner taking in the host's session tickets.
void oneStream(SSL_CTX* server, SSL_CTX* client, const Secret& secret) {
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  BIO *sb = nullptr, *cb = nullptr;
  if (s == nullptr || c == nullptr || BIO_new_bio_pair(&sb, 0, &cb, 0) != 1) die("set-up failed");
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);

  bool sDone = false, cDone = false;
  for (int round = 0; !(sDone && cDone); ++round) {
    if (round > 20) die("handshake did not finish");
    if (!cDone) {
      const int rc = SSL_do_handshake(c);
      if (!progressing(c, rc)) die("client handshake: " + handshakeError(c, {}).message());
      cDone = rc == 1;
    }
    if (!sDone) {
      const int rc = SSL_do_handshake(s);
      if (!progressing(s, rc)) die("server handshake failed");
      sDone = rc == 1;
    }
  }

  auto cp = proof(secret, c);
  auto sp = proof(secret, s);
  if (!cp || !sp) die("proof failed");
  if (SSL_write(c, cp->data(), static_cast<int>(cp->size())) != static_cast<int>(cp->size())) die("write proof");
  Proof got{};
  if (SSL_read(s, got.data(), static_cast<int>(got.size())) != static_cast<int>(got.size())) die("read proof");
  if (!proofEqual(got, *sp)) die("proof mismatch");
  char sink[64];
  if (SSL_read(c, sink, sizeof sink) > 0) die("unexpected data");  // processes the tickets
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
}

// CPU time of this thread, as `openssl speed` counts its figures, so that
// other load on a shared machine does not skew the comparison.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Operations per CPU second, run for about `seconds` of CPU time.
double measure(double seconds, const std::function<void()>& step) {
  step();  // warm-up
  long n = 0;
  const double start = cpuSeconds();
  double now = start;
  while (now - start < seconds) {
    for (int i = 0; i < 16; ++i) step();
    n += 16;
    now = cpuSeconds();
  }
  return static_cast<double>(n) / (now - start);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const Secret secret = NewSecret();
  auto server = serverTLS(secret);
  auto client = clientTLS(secret);
  if (!server || !client) die("TLS settings");
  SSL_CTX* sctx = (*server)->native_handle();
  SSL_CTX* cctx = (*client)->native_handle();

  const double shared = measure(seconds, [&] { oneStream(sctx, cctx, secret); });
  const double fresh = measure(seconds, [&] {
    auto perStream = clientTLS(secret);
    if (!perStream) die("clientTLS");
    oneStream(sctx, (*perStream)->native_handle(), secret);
  });
  const double serverSetup = measure(seconds / 4, [&] {
    if (!serverTLS(secret)) die("serverTLS");
  });
  const double clientSetup = measure(seconds / 4, [&] {
    if (!clientTLS(secret)) die("clientTLS");
  });

  std::printf("per CPU second of one thread:\n");
  std::printf("stream set-up (handshake + proof, both ends), shared client context: %10.0f /s\n", shared);
  std::printf("stream set-up (handshake + proof, both ends), clientTLS per stream:  %10.0f /s\n", fresh);
  std::printf("serverTLS (key + certificate + context):                           %10.0f /s\n", serverSetup);
  std::printf("clientTLS (key + context):                                         %10.0f /s\n", clientSetup);
  return 0;
}
