// TLS over any Conn (in practice over a relay WebSocket byte stream), itself
// a Conn so that Pipe and connSet handle it like any other connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

class TlsConn final : public Conn {
 public:
  // settings stay referenced for the life of the connection.
  TlsConn(std::shared_ptr<Conn> inner, std::shared_ptr<boost::asio::ssl::context> settings)
      : inner_(std::move(inner)), settings_(std::move(settings)), tls_(*inner_, *settings_) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  SSL* native_handle() { return tls_.native_handle(); }
  // Decrypted bytes, or records not yet taken from the carrier's side of the
  // engine, or bytes waiting on the carrier itself.
  bool readReady() override {
    SSL* ssl = tls_.native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 || inner_->readReady();
  }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return tls_.async_handshake(type, std::forward<Token>(token));
  }

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override { tls_.async_read_some(b, bindHandler(get_executor(), std::move(h))); }
  void writeSome(boost::asio::const_buffer b, IoHandler h) override { tls_.async_write_some(b, bindHandler(get_executor(), std::move(h))); }
  // Closing the carrier ends the TLS session with it.
  void closeHere() override { inner_->close(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::shared_ptr<boost::asio::ssl::context> settings_;
  boost::asio::ssl::stream<Conn&> tls_;
};

}  // namespace veloway::tunnel
