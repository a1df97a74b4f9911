/*
 * Holds the steps the measurements share for getting a room and its WebSocket links: turning the
 * relay's URL into an endpoint, making a room with both sides admitted, dialling a link with a
 * bearer token, and reading the stream id out of an announcement. Failures come back as empty
 * values or wrapped errors, which callers must check before use.
 */
#include "relay_ws.hpp"

#include "base/json.hpp"

namespace relaybench {

std::optional<tcp::endpoint> relayEndpoint(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  return parseEndpoint(std::string_view(url).substr(scheme.size()));
}

asio::awaitable<std::unique_ptr<Ws>> dialWs(tcp::endpoint relay, std::string target, std::string token) {
  auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
  if (auto [ec] = co_await ws->next_layer().async_connect(relay, use_tuple); ec) co_return nullptr;
  ws->next_layer().set_option(tcp::no_delay(true));
  // The decorator acts on the upgrade request, so it has to be set before the handshake.
  ws->set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
  // Zero lifts Beast's limit on the size of an incoming message.
  ws->read_message_max(0);
  // Whole messages in one frame, masked in one buffer pass, as a tunnel end
  // writes them.
  ws->auto_fragment(false);
  ws->write_buffer_bytes(64 * 1024);
  ws->binary(true);
  std::string host = relay.address().to_string() + ":" + std::to_string(relay.port());
  if (auto [ec] = co_await ws->async_handshake(host, target, use_tuple); ec) co_return nullptr;
  co_return ws;
}

// The order is fixed: joining needs the key that creating returns, and approving follows the join.
// Each error is wrapped with the name of its step.
veloway::Result<ActiveRoom> makeActiveRoom(RoomClient& api) {
  auto host = api.createRoom();
  if (!host) return std::unexpected(host.error().wrap("create"));
  auto partner = api.joinRoom(host->key);
  if (!partner) return std::unexpected(partner.error().wrap("join"));
  if (auto ok = api.approveRoom(*host); !ok) return std::unexpected(ok.error().wrap("approve"));
  return ActiveRoom{*host, *partner};
}

// Text that isn't JSON, a missing field and an empty id all give nothing, so a returned id is
// never empty.
std::optional<std::string> announcedStream(const std::string& message) {
  auto j = veloway::parseJson(message);
  if (!j) return std::nullopt;
  auto id = veloway::stringField(*j, "stream");
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

}  // namespace relaybench
