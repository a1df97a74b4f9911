/*
 * Opens client WebSockets to the relay and puts plain and TLS connections behind one interface.
 * dialWS parses the address, picks the stream type by its scheme and hands both to dialWith, which
 * resolves, connects, does the TLS handshake where there is one, and then the WebSocket upgrade.
 * These steps share one error code and one watch on ctx, so a context that ends cuts short the
 * step in progress and its own error is the one reported. The caller owns the WebSocket it gets
 * back.
 */
#include "tunnel/ws_dial.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <type_traits>

#include "base/asio_context.hpp"
#include "tunnel/conn.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A client masks what it sends in a buffer of its own, one socket write per
// buffer, and keeps that buffer between messages. A stream sizes it to each
// message (in 1 KiB steps), so a small message leaves in one write and an
// idle stream keeps only as much as its last message needed. Larger
// messages leave in several writes: the largest the tunnel's TLS layer
// sends (256 KiB and the records' overhead) in four of 68 KiB, measured no
// slower than one, and a stream that goes idle after a transfer keeps
// 68 KiB rather than a whole message's worth.
constexpr std::size_t kMaskStep = 1024;
constexpr std::size_t kMaxMaskBuffer = 68 * 1024;

std::size_t maskBufferFor(std::size_t message) {
  // Rounds up to whole steps, then clamps: 1 byte gives 1024, 1025 give 2048, 262144 are cut to
  // 69632, and an empty message still gets 1024.
  return std::clamp((message + kMaskStep - 1) / kMaskStep * kMaskStep, kMaskStep, kMaxMaskBuffer);
}

using PlainNext = beast::tcp_stream;
using SecureNext = beast::ssl_stream<beast::tcp_stream>;

// Next is the layer under the WebSocket: a TCP stream, or TLS over one. get_lowest_layer reaches
// the TCP socket in both cases, so one body serves both.
template <class Next>
class WebSocketImpl final : public WebSocket {
 public:
  template <class... Args>
  explicit WebSocketImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }
  void setReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
  void useForStream() override {
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    stream_ = true;
  }
  void readMessage(beast::flat_buffer& buf, IoHandler h) override { ws_.async_read(buf, bound(std::move(h))); }
  void readSome(asio::mutable_buffer b, IoHandler h) override { ws_.async_read_some(b, bound(std::move(h))); }
  bool gotText() const override { return ws_.got_text(); }
  bool messageDone() const override { return ws_.is_message_done(); }
  bool bytesReady() override {
    error_code ec;
    return beast::get_lowest_layer(ws_).socket().available(ec) > 0 && !ec;
  }
  bool socketReadable() override {
    return tunnel::socketReadable(beast::get_lowest_layer(ws_).socket().native_handle());
  }
  void writeBinary(asio::const_buffer b, IoHandler h) override {
    if (stream_) ws_.write_buffer_bytes(maskBufferFor(b.size()));
    ws_.binary(true);
    ws_.async_write(b, bound(std::move(h)));
  }
  void closeNormal(CloseHandler h) override { ws_.async_close(websocket::close_code::normal,
                    asio::bind_executor(ws_.get_executor(), [h = std::move(h)](error_code ec) mutable { std::move(h)(ec); })); }
  // Closes the TCP socket beneath any TLS, so pending operations complete with an error. The
  // result is ignored, which makes a second call harmless.
  void closeNow() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  bool stream_ = false;
  auto bound(IoHandler h) { return bindHandler(ws_.get_executor(), std::move(h)); }
  websocket::stream<Next> ws_;
};

// TLS settings for wss:// relays, shared by every dial in the process:
// ordinary verification against the system's trust store, key exchange
// limited to X25519 then P-256, HTTP/1.1 only.
asio::ssl::context& relayTLS() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set1_groups_list(c.native_handle(), "X25519:P-256");
    // ALPN puts a length byte before each protocol name, here 8 for http/1.1. The upgrade request
    // sent later is an HTTP/1.1 mechanism, so nothing newer is offered.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c.native_handle(), alpn, sizeof alpn);
    return c;
  }();
  return ctx;
}

struct Target {
  bool secure = false;
  std::string host;        // name or address, without brackets
  unsigned short port = 0;
  std::string hostHeader;  // as written in the address, with the port if given
  std::string path;        // path and query
};

Result<Target> parseTarget(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return fail("invalid relay address");
  Target t;
  if (u->scheme() == "wss") {
    t.secure = true;
  } else if (u->scheme() != "ws") {
    return fail("invalid relay address");
  }
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string() : std::string(u->host());
  if (t.host.empty()) return fail("invalid relay address");
  t.port = u->has_port() ? u->port_number() : (t.secure ? 443 : 80);
  // Catches an explicit port 0, and also an empty port or one above 65535, both of which Boost.URL
  // reports as 0.
  if (t.port == 0) return fail("invalid relay address");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

Error relayRefusal(const websocket::response_type& res) {
  std::string body = res.body().substr(0, 256);
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  body.erase(body.begin(), std::find_if(body.begin(), body.end(), notSpace));
  // base() of the reverse search points just past the last non-space character. A body of spaces
  // alone is already empty here, so the message ends at the status.
  body.erase(std::find_if(body.rbegin(), body.rend(), notSpace).base(), body.end());
  std::string msg = "relay refused the connection: HTTP " + std::to_string(res.result_int());
  if (!body.empty()) msg += " " + body;
  return Error::withDetail(msg, WSRefusal{static_cast<int>(res.result_int())});
}

template <class Next>
asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWith(Context ctx, std::unique_ptr<WebSocketImpl<Next>> ws,
                                                             Target t, std::string token) {
  auto ex = ws->get_executor();
  auto& lowest = beast::get_lowest_layer(ws->ws());
  tcp::resolver resolver(ex);
  // When ctx ends, either a lookup or a socket operation may be pending, so both are cut. The
  // waiting co_await then returns with an error, which failed() replaces with the reason from ctx.
  ContextWatch watch(ctx, ex, [&] {
    resolver.cancel();
    ws->closeNow();
  });
  error_code ec;
  // The failure of a step, or the end of ctx that cut it short.
  auto failed = [&](std::string_view step) -> std::optional<Error> {
    // Tested before ec, because a cancelled dial also leaves an aborted-operation error there,
    // which would read as a network failure.
    if (watch.fired() || ctx.done()) return ctx.err().value_or(errCanceled).wrap("connect to relay");
    if (ec) return Error(std::string(step) + ": " + ec.message());
    return std::nullopt;
  };

  if (auto e = failed("connect to relay")) co_return fail(*e);
  error_code addrErr;
  // A literal address needs no lookup. addrErr stays meaningful to the end of the dial: when set,
  // the host is a name, and only names are sent as SNI, which does not allow addresses.
  auto ip = asio::ip::make_address(t.host, addrErr);
  if (!addrErr) {
    co_await lowest.async_connect(tcp::endpoint(ip, t.port),
                                  asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto endpoints = co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (auto e = failed("connect to relay")) co_return fail(*e);
  lowest.socket().set_option(tcp::no_delay(true), ec);
  // Failing to set TCP_NODELAY costs latency, not the connection, so the error is dropped before
  // failed() can report it.
  ec = {};

  if constexpr (std::is_same_v<Next, SecureNext>) {
    auto& tls = ws->ws().next_layer();
    if (addrErr) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
    // The context checks the certificate chain; this adds the match against the host, name or
    // address, and has to be in place before the handshake.
    tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (auto e = failed("relay TLS handshake")) co_return fail(*e);
  }

  ws->ws().set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::user_agent, "veloway");
  }));
  websocket::response_type res;
  co_await ws->ws().async_handshake(res, t.hostHeader, t.path, asio::redirect_error(asio::use_awaitable, ec));
  // Looked at before failed(), whose message would lose the relay's status and text held in res.
  // If the watch has fired, the closed connection counts as a cancellation instead.
  if (ec == websocket::error::upgrade_declined && !watch.fired()) {
    ws->closeNow();
    co_return fail(relayRefusal(res));
  }
  if (auto e = failed("relay WebSocket handshake")) {
    ws->closeNow();
    co_return fail(*e);
  }
  ws->setReadLimit(kWSReadLimit);
  co_return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWS(Context ctx, std::string address, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto t = parseTarget(address);
  if (!t) co_return fail(t.error());
  if (t->secure) {
    co_return co_await dialWith(ctx, std::make_unique<WebSocketImpl<SecureNext>>(ex, relayTLS()), std::move(*t),
                                std::move(token));
  }
  co_return co_await dialWith(ctx, std::make_unique<WebSocketImpl<PlainNext>>(ex), std::move(*t), std::move(token));
}

}  // namespace veloway::tunnel
