// The listening side of the Asio test servers (the fake relay and the relay
// gate): a loopback acceptor opened on a free port, and its close on the
// server's own I/O thread, which is the only thread that may touch it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>

namespace veloway::tunnel::testing {

// Opens, binds to 127.0.0.1:0 and listens; returns the port it got.
inline uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& ln) {
  boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), 0);
  ln.open(at.protocol());
  ln.bind(at);
  ln.listen();
  return ln.local_endpoint().port();
}

// Closes the acceptor on its executor and waits until that has happened, so
// the accept loop ends before the I/O thread is stopped.
inline void closeOnItsLoop(boost::asio::ip::tcp::acceptor& ln) {
  std::promise<void> closed;
  boost::asio::post(ln.get_executor(), [&] {
    boost::system::error_code ignored;
    ln.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace veloway::tunnel::testing
