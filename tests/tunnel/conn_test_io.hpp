// Coroutines that drive one tunnel connection from a test: a TLS handshake,
// and reads and writes in pieces of random sizes (so that every way a
// stream can be cut up is tried).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "tunnel/conn.hpp"
#include "tunnel/tls_stream.hpp"

namespace veloway::tunnel::testing {

inline boost::asio::awaitable<boost::system::error_code> handshake(
    std::shared_ptr<TlsConn> c, boost::asio::ssl::stream_base::handshake_type type) {
  boost::system::error_code ec;
  co_await c->async_handshake(type, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// Reads until n bytes arrived or the stream failed, with read buffers of
// random sizes up to maxRead.
inline boost::asio::awaitable<std::pair<std::string, boost::system::error_code>> readUpTo(std::shared_ptr<Conn> c,
                                                                                         std::size_t n,
                                                                                         std::size_t maxRead,
                                                                                         unsigned seed) {
  std::mt19937 rng(seed);
  std::string got;
  std::string buf(maxRead, '\0');
  boost::system::error_code ec;
  while (got.size() < n && !ec) {
    const std::size_t want = std::uniform_int_distribution<std::size_t>(1, maxRead)(rng);
    const std::size_t k =
        co_await c->async_read_some(boost::asio::buffer(buf.data(), std::min(want, n - got.size())),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    got.append(buf.data(), k);
  }
  co_return std::pair{got, ec};
}

// Writes data in chunks of random sizes up to maxWrite.
inline boost::asio::awaitable<boost::system::error_code> writeInChunks(std::shared_ptr<Conn> c, std::string data,
                                                                      std::size_t maxWrite, unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t at = 0;
  boost::system::error_code ec;
  while (at < data.size() && !ec) {
    const std::size_t k = std::min(std::uniform_int_distribution<std::size_t>(1, maxWrite)(rng), data.size() - at);
    at += co_await boost::asio::async_write(*c, boost::asio::buffer(data.data() + at, k),
                                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  co_return ec;
}

}  // namespace veloway::tunnel::testing
