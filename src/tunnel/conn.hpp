// Conn: one open byte-stream connection of the data plane, whatever carries
// it — a TCP socket, a WebSocket used as a byte stream, or TLS over either.
// Pipe and connSet work with this one type.
//
// A Conn lives on one executor (a single-threaded io_context) and is always
// owned by a shared_ptr. Reads and writes must be started on that executor;
// close() may be called from any thread.
//
// Conn is itself an Asio AsyncReadStream/AsyncWriteStream, so Asio's
// composed operations (async_read, async_write) and ssl::stream<Conn&> work
// on it directly.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veloway::tunnel {

// A type-erased handler handed on to a lower layer, bound to the
// connection's executor (the erased handler's own executor type does not
// meet every lower layer's requirements).
inline auto bindHandler(const boost::asio::any_io_executor& ex,
                        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)> h) {
  return boost::asio::bind_executor(
      ex, [h = std::move(h)](boost::system::error_code ec, std::size_t n) mutable { std::move(h)(ec, n); });
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = Conn;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  virtual executor_type get_executor() = 0;
  lowest_layer_type& lowest_layer() { return *this; }

  // Best effort: bytes can be read at once, without waiting for the peer.
  // Copy loops use it to pick a buffer size; a wrong answer costs only speed.
  virtual bool readReady() { return false; }
  // Something waits to be read (bytes, the peer's end or an error), seen
  // without reading. Checks a connection that should be quiet.
  virtual bool incomingPending() { return readReady(); }

  // Ends the connection: pending and later reads and writes fail. Safe from
  // any thread and idempotent; runs on the connection's executor (at once
  // when called there).
  void close();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { startRead(b, IoHandler(std::move(handler))); }, token,
        firstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) { startWrite(b, IoHandler(std::move(handler))); }, token,
        firstBuffer<boost::asio::const_buffer>(buffers));
  }

 protected:
  // Implementations read or write at least one byte of a non-empty buffer,
  // or fail; the handler runs on the connection's executor.
  virtual void readSome(boost::asio::mutable_buffer b, IoHandler h) = 0;
  virtual void writeSome(boost::asio::const_buffer b, IoHandler h) = 0;
  // Runs on the executor; may be called more than once.
  virtual void closeHere() = 0;

 private:
  template <class Buffer, class Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  void startRead(boost::asio::mutable_buffer b, IoHandler h);
  void startWrite(boost::asio::const_buffer b, IoHandler h);
};

// A TCP connection (the partner's local client, the host's local proxy).
class TcpConn final : public Conn {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool readReady() override {
    boost::system::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }
  bool incomingPending() override;

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override;
  void writeSome(boost::asio::const_buffer b, IoHandler h) override;
  void closeHere() override;

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Readable, hung up or failed, by poll(2) without waiting: unlike FIONREAD
// this also sees the peer's end.
bool socketReadable(int fd);

// Opens a TCP connection to "host:port" ("[v6]:port" for IPv6 literals) on
// the calling coroutine's executor, within ctx.
boost::asio::awaitable<Result<std::shared_ptr<TcpConn>>> dialTCP(Context ctx, std::string address);

}  // namespace veloway::tunnel
