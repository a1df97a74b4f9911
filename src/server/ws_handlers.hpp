// The four WebSocket endpoints. Each one either answers a refusal as plain
// HTTP before any upgrade (returned, and the connection goes on serving
// requests) or takes the socket over and returns none when it is done.
#pragma once

#include <optional>

#include "server/reply.hpp"
#include "server/request.hpp"
#include "server/server_state.hpp"

namespace veloway::server {

using WsHandler = asio::awaitable<std::optional<Reply>> (*)(ServerState&, const Request&, const Target&,
                                                            tcp::socket&);

asio::awaitable<std::optional<Reply>> handleHints(ServerState& st, const Request& req, const Target& t,
                                                  tcp::socket& sock);
asio::awaitable<std::optional<Reply>> handleProvider(ServerState& st, const Request& req, const Target& t,
                                                     tcp::socket& sock);
asio::awaitable<std::optional<Reply>> handleConnect(ServerState& st, const Request& req, const Target& t,
                                                    tcp::socket& sock);
asio::awaitable<std::optional<Reply>> handleAccept(ServerState& st, const Request& req, const Target& t,
                                                   tcp::socket& sock);

// The WebSocket layer's own refusal of a request that is not a valid opening
// handshake or whose Origin names another host than Host; none when the
// upgrade may go ahead.
std::optional<Reply> checkHandshake(const Request& req);

// Streams per room at which new ones are refused.
inline constexpr size_t kMaxRoomStreams = 512;

}  // namespace veloway::server
