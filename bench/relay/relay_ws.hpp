// WebSocket clients of the relay for the benchmark: the host's control link
// and the two halves of a tunnel stream, dialled over loopback.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net_util.hpp"
#include "room_api.hpp"

namespace relaybench {

using namespace benchlib;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Ws = websocket::stream<tcp::socket>;

// "http://127.0.0.1:8080" -> the relay's endpoint.
std::optional<tcp::endpoint> relayEndpoint(const std::string& url);

// Opens target (path and query) with the token as bearer; nothing when the
// relay refuses or the connection fails. Stream sockets carry messages of
// any size, written as single frames.
asio::awaitable<std::unique_ptr<Ws>> dialWs(tcp::endpoint relay, std::string target, std::string token);

// One active room: the host's access and the partner's.
struct ActiveRoom {
  RoomAccess host;
  RoomAccess partner;
};

// create, join and approve over one keep-alive connection.
veloway::Result<ActiveRoom> makeActiveRoom(RoomClient& api);

inline std::string providerTarget(const ActiveRoom& r) { return "/ws/relay/provider?key=" + r.host.key; }
inline std::string connectTarget(const ActiveRoom& r) { return "/ws/relay/connect?key=" + r.host.key; }
inline std::string acceptTarget(const ActiveRoom& r, const std::string& id) {
  return "/ws/relay/accept?key=" + r.host.key + "&id=" + id;
}

// The stream id of an announcement on the control link, or nothing.
std::optional<std::string> announcedStream(const std::string& message);

}  // namespace relaybench
