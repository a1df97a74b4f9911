// Everything host and partner derive from the session secret to secure a
// tunnel stream:
//   - the host's identity key (Ed25519), carried by its TLS certificate and
//     pinned by the partner;
//   - the stream proof, which the partner sends first on every stream and the
//     host checks before it forwards a byte.
// All of it is recomputed from the secret; nothing here keeps state.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "tunnel/secret_invite.hpp"

namespace veloway::tunnel {

// Fixed texts mixed into every derivation. Changing any of them breaks every
// pairing with builds that still use the old ones.
inline constexpr std::string_view kDerivationPrefix = "stream-sec1/";
inline constexpr std::string_view kIdentityLabel = "host-key";
inline constexpr std::string_view kProofLabel = "stream-proof-1";
inline constexpr std::string_view kExporterLabel = "EXPORTER-tunnel-proof-v001";
static_assert(kDerivationPrefix.size() == 12 && kIdentityLabel.size() == 8 &&
              kProofLabel.size() == 14 && kExporterLabel.size() == 26);

// The name the partner asks for and the host's certificate carries.
inline constexpr std::string_view kTLSServerName = "tarnwick";

inline const Error errWrongHost = Error::define("tunnel peer is not the room host");

using Key32 = std::array<uint8_t, 32>;

// HKDF-SHA256 of the secret, no salt, info = prefix + label, 32 bytes.
Key32 derive(const Secret& secret, std::string_view label);

// Ed25519 private key in its 64-byte form: seed followed by public key.
using HostKey = std::array<uint8_t, 64>;
HostKey hostKey(const Secret& secret);
Key32 hostPublicKey(const HostKey& key);

// TLS server settings (TLS 1.3 only) with a fresh self-signed certificate for
// the identity key, valid from an hour before `now` for 365 days.
// This is the expensive call: make it once per secret and share the context
// read-only between all streams.
Result<std::shared_ptr<boost::asio::ssl::context>> serverTLS(const Secret& secret);
Result<std::shared_ptr<boost::asio::ssl::context>> serverTLS(const Secret& secret,
                                                             std::chrono::system_clock::time_point now);

// TLS client settings (TLS 1.3 only) that send the server name "tarnwick",
// skip the usual chain, name and date checks, and accept only a peer whose
// certificate carries the secret's identity key. Holds no per-connection
// state, so one context may serve every stream of a session.
Result<std::shared_ptr<boost::asio::ssl::context>> clientTLS(const Secret& secret);

// After a failed client handshake: errWrongHost when the pin check refused
// the peer, otherwise an error carrying the TLS error text.
Error handshakeError(SSL* ssl, const boost::system::error_code& ec);

// HMAC-SHA256 under the proof key over 32 bytes of the connection's keying
// material exporter; both ends of one connection get the same value, and the
// value is worthless on any other connection.
using Proof = std::array<uint8_t, 32>;
Result<Proof> proof(const Secret& secret, SSL* established);
// Constant-time comparison.
bool proofEqual(const Proof& a, const Proof& b);

}  // namespace veloway::tunnel
