/*
 * Runs the hint channel as one coroutine on an io_context private to the listener's thread. listen
 * parses the address once, then loops: connectOnce picks a plain or TLS stream, runLink opens it
 * and passes each message to deliver, and waitFor spaces the attempts. Failures do not end the
 * loop, only the context does. Cancelling it closes the socket, or stops the lookup or timer, so
 * that the pending step returns and the thread can be joined.
 */
#include "signaling/hint_listener.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "base/asio_context.hpp"
#include "base/json.hpp"

namespace veloway::signaling {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
// Makes asynchronous calls hand back their error code as a value, so that a failed step is a plain
// return and not an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool secure = false;
  std::string host;       // name or address to resolve, no brackets
  std::string port;
  std::string hostField;  // the Host header: host and port as written
  std::string resource;   // path and query
};

// Accepts only ws and wss; without a port in the address wss gets 443 and ws gets 80, while
// hostField stays as written.
std::optional<Target> parseTarget(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return std::nullopt;
  Target t;
  if (u->scheme() == "wss") {
    t.secure = true;
  } else if (u->scheme() != "ws") {
    return std::nullopt;
  }
  t.host = u->host_address();
  if (t.host.empty()) return std::nullopt;
  t.port = u->has_port() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.hostField = u->encoded_host_and_port();
  // Path and query stay in their encoded form: a key sent as "a%2Bb" must not turn into "a+b",
  // which form decoding reads as "a b".
  t.resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

// TLS as the rest of the client speaks it: the system's trust store, the
// server's name checked, key exchange restricted to X25519 then P-256.
std::optional<asio::ssl::context> makeTLS() {
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // A failure gives no context at all rather than one with the library's default groups; secure
    // links are then not attempted.
    if (SSL_CTX_set1_groups_list(tls.native_handle(), "X25519:P-256") != 1) return std::nullopt;
    return tls;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Messages that are not a JSON object with a non-empty string under "event" are skipped and the
// link stays up. The callback runs on the listener's thread, so the next read waits until it
// returns.
void deliver(const std::string& message, const EventCallback& onEvent) {
  auto j = parseJson(message);
  if (!j || !j->is_object()) return;
  auto it = j->find("event");
  if (it == j->end() || !it->is_string()) return;
  const auto& name = it->get_ref<const std::string&>();
  if (name.empty() || !onEvent) return;
  try {
    onEvent(name);
  } catch (...) {
    // A throwing callback must not end the listener.
  }
}

// Opens one link and reads from it until it fails or ctx ends. Returns true
// when the link was up.
template <class Stream>
asio::awaitable<bool> runLink(ws::stream<Stream>& link, const Target& target, const std::string& token,
                              const Context& ctx, const HintTiming& timing, const EventCallback& onEvent) {
  auto ex = co_await asio::this_coro::executor;
  auto& sock = beast::get_lowest_layer(link);
  tcp::resolver resolver(ex);
  {
    // One limit covers lookup, connect, TLS and WebSocket handshake together. It ends with this
    // block, so it does not cut a link that is already up.
    Context opening = ctx.withTimeout(timing.handshakeLimit);
    ContextWatch watch(opening, ex, [&] {
      resolver.cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple);
    // A step can succeed just as the limit strikes. Closing the socket would not stop the next
    // step then, as async_connect opens it again, so opening is checked after each one.
    if (rec || opening.done()) co_return false;
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, tuple);
    if (cec || opening.done()) co_return false;
    // Left out at compile time for a plain socket, which has no TLS layer. The name check must be
    // set before the handshake that uses it.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto& tls = link.next_layer();
      boost::system::error_code addrErr;
      asio::ip::make_address(target.host, addrErr);
      if (addrErr) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());  // names only, not addresses
      tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple);
      if (hec || opening.done()) co_return false;
    }
    // Holds token by reference, which is valid because the string lives in listen's frame and
    // outlasts the link.
    link.set_option(ws::stream_base::decorator([&token](ws::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    link.read_message_max(kHintMessageLimit);
    auto [wec] = co_await link.async_handshake(target.hostField, target.resource, tuple);
    if (wec || opening.done()) co_return false;
  }

  // From here only ctx ends the link; closing the socket makes the pending async_read return with
  // an error.
  ContextWatch watch(ctx, ex, [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  for (;;) {
    beast::flat_buffer buf;
    auto [rec, n] = co_await link.async_read(buf, tuple);
    // Checking ctx after a successful read drops a message that arrived together with the cancel,
    // so that none is delivered after it.
    if (rec || ctx.done()) break;
    deliver(beast::buffers_to_string(buf.data()), onEvent);
  }
  // Gone at once, without a closing handshake.
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return true;
}

asio::awaitable<bool> connectOnce(const std::optional<Target>& target, asio::ssl::context* tls,
                                  const std::string& token, const Context& ctx, const HintTiming& timing,
                                  const EventCallback& onEvent) {
  // An address that did not parse, or a missing TLS context, counts as a failed attempt, so listen
  // keeps waiting and trying until ctx ends.
  if (!target) co_return false;
  auto ex = co_await asio::this_coro::executor;
  if (!target->secure) {
    ws::stream<tcp::socket> link(ex);
    co_return co_await runLink(link, *target, token, ctx, timing, onEvent);
  }
  if (tls == nullptr) co_return false;
  ws::stream<asio::ssl::stream<tcp::socket>> link(ex, *tls);
  co_return co_await runLink(link, *target, token, ctx, timing, onEvent);
}

// False when ctx ended during the wait.
asio::awaitable<bool> waitFor(const Context& ctx, std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  ContextWatch watch(ctx, ex, [&] { timer.cancel(); });
  // Expiry and cancellation both resume here, so the result is ignored and ctx tells which it was.
  co_await timer.async_wait(tuple);
  co_return !ctx.done();
}

// Takes its arguments by value, as they must live in the coroutine's frame: the functions it
// awaits only hold references to them.
asio::awaitable<void> listen(std::string address, std::string token, EventCallback onEvent, HintTiming timing,
                             Context ctx) {
  const auto target = parseTarget(address);
  std::optional<asio::ssl::context> tls;
  if (target && target->secure) tls = makeTLS();
  Backoff backoff(timing.firstWait, timing.maxWait);
  while (!ctx.done()) {
    bool wasUp = false;
    try {
      wasUp = co_await connectOnce(target, tls ? &*tls : nullptr, token, ctx, timing, onEvent);
    } catch (const std::exception&) {
      // A failed attempt like any other: wait and try again.
    }
    // With the default timing, failed attempts are followed by waits of 500, 1000, 2000, 4000 and
    // then 8000 ms; a link that was up brings the next wait back to 500.
    if (wasUp) backoff.reset();
    // Placed after the handler because co_await is not allowed inside a catch block.
    if (!co_await waitFor(ctx, backoff.next())) break;
  }
}

}  // namespace

HintListener::HintListener(std::string address, std::string token, EventCallback onEvent, HintTiming timing)
    : ctx_(Context::background().withCancel()) {
  // The thread owns copies of everything it uses, so that a listener
  // stopped from its own callback can finish after this object is gone.
  thread_ = std::thread([address = std::move(address), token = std::move(token), onEvent = std::move(onEvent),
                         timing, ctx = ctx_]() mutable {
    asio::io_context io;
    asio::co_spawn(io, listen(std::move(address), std::move(token), std::move(onEvent), timing, ctx),
                   asio::detached);
    // Returns once listen has finished and no work is left, which ends the thread.
    io.run();
  });
}

HintListener::~HintListener() { stop(); }

void HintListener::stop() {
  // Must come before the join, which would otherwise wait for a loop that has no reason to end.
  ctx_.cancel();
  // After a join or detach the thread is no longer joinable, so a second stop, or the destructor
  // after stop, returns here.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace veloway::signaling
