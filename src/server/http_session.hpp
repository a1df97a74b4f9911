// One accepted TCP connection: reads requests (headers within the header
// limit), routes them to the relay's endpoints and writes the answers, with
// keep-alive, until the peer leaves or a WebSocket handler takes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server_state.hpp"

namespace veloway::server {

boost::asio::awaitable<void> serveConnection(ServerState& st, boost::asio::ip::tcp::socket sock);

}  // namespace veloway::server
