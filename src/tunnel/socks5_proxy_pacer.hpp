// Handing the host's local proxy a SOCKS5 opening one step at a time. The
// partner sends a greeting together with the CONNECT behind it in one
// write, to save round trips over the relay, and may send the
// application's first bytes right behind them. Not every proxy reads
// ahead: microsocks, for one, drops what follows the greeting or the
// request in the same read. So the host writes the greeting, waits for the
// method reply, writes the request, waits for the first byte of its reply
// (passing the answers on to the partner: a method reply that accepts in
// one message with the CONNECT's answer, which the partner waits for
// anyway; anything else as it comes), and only then lets
// the stream's bytes flow: the proxy sees a client that waits for each
// answer, at the cost of loopback round trips. First bytes that are not a
// SOCKS5 greeting with more behind it are written at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

// Writes a stream's first bytes to the proxy, step by step as above, and
// passes the proxy's answers meanwhile on to the partner, telling `passed`
// how many bytes of them it wrote (they cross the stream as any other
// bytes do, and are counted as such). False when either connection failed.
boost::asio::awaitable<bool> writeOpeningToProxy(Conn& partner, Conn& proxy, const std::uint8_t* first,
                                                 std::size_t n, const std::function<void(std::size_t)>& passed);

}  // namespace veloway::tunnel
