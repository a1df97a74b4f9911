// TLS over any Conn (in practice over a relay WebSocket byte stream), itself
// a Conn so that Pipe and connSet handle it like any other connection.
//
// OpenSSL does the TLS; this class only moves its records between the SSL
// object and the carrier. It does so itself, rather than through
// asio::ssl::stream, for two reasons that matter with hundreds of mostly
// idle streams per process:
// - memory: asio::ssl::stream keeps two zeroed 17 KiB buffers and a 2 x 17
//   KiB BIO pair per stream for its whole life. Here record bytes sit in
//   buffers only while they are in flight; an idle stream holds a 2 KiB read
//   buffer and OpenSSL's own state.
// - system calls: asio::ssl::stream hands the carrier one record (16 KiB) per
//   write, so every record became its own WebSocket message, relay hop and
//   set of system calls. Here everything one write produces (up to 256 KiB
//   of data, sixteen records) leaves as one message, and one carrier read
//   feeds every record it brought.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/copy_buffer.hpp"
#include "tunnel/conn.hpp"

namespace veloway::tunnel {

class TlsConn final : public Conn {
 public:
  // One write encrypts at most this much (a copy loop's busy read), so that
  // its records, with what TLS 1.3 adds to each and a little already waiting
  // (the end of a handshake), fit one pooled block and leave as one message.
  static constexpr std::size_t kMaxWrite = CopyBuffer::kBusySize;
  // Records of our own wait to leave while the carrier is slow: a write's
  // worth, and whatever reading produced (a peer's KeyUpdate asks for one
  // back). A peer that keeps asking but never reads would make that grow
  // without end, so reads stop taking from the carrier while more than a
  // pooled block waits, and the connection fails past the limit.
  static constexpr std::size_t kOutPause = kPoolBlockSize;
  static constexpr std::size_t kOutLimit = 4 * kPoolBlockSize;
  using HandshakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // settings stay referenced for the life of the connection.
  TlsConn(std::shared_ptr<Conn> inner, std::shared_ptr<boost::asio::ssl::context> settings);
  ~TlsConn() override;

  executor_type get_executor() override { return inner_->get_executor(); }
  SSL* native_handle() { return ssl_; }
  // Decrypted bytes, or record bytes taken from the carrier and not yet
  // decrypted, or bytes waiting on the carrier itself.
  bool readReady() override;
  bool incomingPending() override;
  // Other bounds than kOutPause and kOutLimit (tests use small ones).
  void setOutBounds(std::size_t pause, std::size_t limit) {
    outPause_ = pause;
    outLimit_ = limit;
  }
  // Record bytes waiting to leave, handed to the carrier or not yet. Call on
  // the connection's executor.
  std::size_t outBacklog() const { return rec_.out.size() + sending_.size(); }

  // Writes head, then at most kMaxWrite of body, so that both leave in one
  // carrier message (a frame of a layer above); the handler gets how much of
  // body was written. head is taken at once. Call on the executor.
  void writeWithHead(std::span<const std::uint8_t> head, boost::asio::const_buffer body, IoHandler h);

  // Completes once the handshake is done; the last flight may still be on
  // its way out, so that a write right after it leaves in the same message.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
          startHandshake(t, HandshakeHandler(std::move(handler)));
        },
        token, type);
  }

  // Bytes waiting to be sent: in a pooled block, or on the heap in the rare
  // case that more than a block's worth waits.
  class OutBytes {
   public:
    void append(const std::uint8_t* p, std::size_t n);
    const std::uint8_t* data() const { return block_ ? block_.get() : heap_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Gives the memory back.
    void release() {
      block_.reset();
      heap_.reset();
      size_ = cap_ = 0;
    }

   private:
    PoolBlock block_;
    std::unique_ptr<std::uint8_t[]> heap_;
    std::size_t size_ = 0, cap_ = 0;
  };

  // Record bytes as they travel between OpenSSL and the carrier; the BIO
  // that OpenSSL reads and writes works on these.
  struct Records {
    // Received from the carrier, not yet taken by OpenSSL: [inPos, inEnd) of
    // in's current buffer (small while the carrier is quiet).
    CopyBuffer in;
    std::size_t inPos = 0, inEnd = 0;
    bool carrierEnded = false;
    // Written by OpenSSL, not yet handed to the carrier.
    OutBytes out;

    std::size_t inAvail() const { return inEnd - inPos; }
  };

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override;
  void writeSome(boost::asio::const_buffer b, IoHandler h) override;
  // Closing the carrier ends the TLS session with it.
  void closeHere() override { inner_->close(); }

 private:
  struct HandshakeOp;
  struct ReadOp;
  using Done = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  std::shared_ptr<TlsConn> self();
  void startHandshake(boost::asio::ssl::stream_base::handshake_type type, HandshakeHandler h);
  // Reads the carrier once into Records::in; done(error) after it.
  void fillFromCarrier(Done done);
  // Sends everything in Records::out; done(error) once all of it, and what
  // was added meanwhile, has left. Sends never overlap.
  void flush(Done done);
  // Starts sending what is waiting, if nothing is being sent; a failure is
  // kept for the next write.
  void flushInBackground();
  void sendNext();
  void sendFrom(std::size_t at);
  // The error a failed OpenSSL call stands for.
  boost::system::error_code failure(int result);

  std::shared_ptr<Conn> inner_;
  std::shared_ptr<boost::asio::ssl::context> settings_;
  SSL* ssl_ = nullptr;
  Records rec_;
  OutBytes sending_;  // handed to the carrier, in flight
  bool sendBusy_ = false;
  std::vector<Done> flushWaiters_;
  boost::system::error_code carrierError_;  // why the carrier ended
  boost::system::error_code writeError_;
  boost::system::error_code readError_;  // kept until the bytes read before it are handed on
  std::size_t outPause_ = kOutPause, outLimit_ = kOutLimit;
};

}  // namespace veloway::tunnel
