#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/asio_context.hpp"
#include "egress/socks5.hpp"

namespace veloway::egress {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// System messages start with a capital; ours are lower case sentences.
std::string errorText(const error_code& ec) {
  std::string s = ec == asio::error::eof ? "EOF" : ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port", like the addresses callers pass.
Result<HostPort> splitHostPort(std::string_view address) {
  const std::string quoted = "address " + std::string(address) + ": ";
  HostPort hp;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail(quoted + "missing ']' in address");
    hp.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return fail(quoted + "missing port in address");
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail(quoted + "missing port in address");
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail(quoted + "too many colons in address");
    rest = address.substr(colon);
  }
  hp.port = rest.substr(1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || ec != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
    return fail(quoted + "invalid port");
  }
  return hp;
}

// One probe connection with its two bounds: the probe's own time limit and
// the caller's context. Either closes the socket so that a pending step ends.
class Exchange {
 public:
  Exchange(const Context& ctx, asio::io_context& io)
      : ctx_(ctx), sock_(io), resolver_(io), timer_(io) {
    watch_.emplace(ctx, io.get_executor(), [this] { stop(); });
  }

  tcp::socket& socket() { return sock_; }

  // (Re)starts the time limit.
  void limit(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      expired_ = true;
      stop();
    });
  }

  // Drops both bounds, so the io_context runs out of work; the connection
  // itself stays open.
  void finish() {
    timer_.cancel();
    watch_.reset();
  }

  bool stopped() const { return stopped_ || ctx_.done(); }

  // The reason a step failed: the context's end or the time limit when one
  // of them closed the socket, else the system's message.
  std::string why(const error_code& ec) const {
    if (auto err = ctx_.err()) return err->message();
    if (expired_) return "i/o timeout";
    return errorText(ec);
  }

  asio::awaitable<error_code> connect(const HostPort& hp) {
    if (stopped()) co_return asio::error::operation_aborted;
    error_code ec;
    const auto ip = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      auto [cec] = co_await sock_.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(hp.port))), kAwait);
      co_return cec;
    }
    auto [rec, endpoints] = co_await resolver_.async_resolve(hp.host, hp.port, kAwait);
    if (rec) co_return rec;
    if (stopped()) co_return asio::error::operation_aborted;
    auto [cec, ep] = co_await asio::async_connect(sock_, endpoints, kAwait);
    co_return cec;
  }

 private:
  void stop() {
    stopped_ = true;
    error_code ignored;
    sock_.close(ignored);
    resolver_.cancel();
  }

  Context ctx_;
  tcp::socket sock_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::optional<ContextWatch> watch_;
  bool expired_ = false;
  bool stopped_ = false;
};

asio::awaitable<void> negotiate(Exchange& x, HostPort target, std::chrono::milliseconds timeout, Clock::time_point start,
                                ProbeResult& r) {
  x.limit(timeout);
  if (auto ec = co_await x.connect(target); ec) {
    r.Error = "dial tcp " + r.Address + ": " + x.why(ec);
    co_return;
  }
  // One deadline for every read and write of the exchange.
  x.limit(timeout);
  tcp::socket& sock = x.socket();

  static constexpr unsigned char greeting[] = {0x05, 0x01, 0x00};
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(greeting), kAwait); ec) {
    r.Error = "failed to send handshake: " + x.why(ec);
    co_return;
  }
  unsigned char reply[2] = {};
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply), kAwait); ec) {
    r.Error = "failed to read handshake response: " + x.why(ec);
    co_return;
  }
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    char text[64];
    std::snprintf(text, sizeof text, "unsupported socks5 response: 0x%02x 0x%02x", reply[0], reply[1]);
    r.Error = text;
    co_return;
  }
  r.Available = true;
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

  // UDP ASSOCIATE for 0.0.0.0:0; only the reply code matters.
  static constexpr unsigned char udpAssociate[] = {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(udpAssociate), kAwait); ec) co_return;
  unsigned char udpReply[10] = {};
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(udpReply), asio::transfer_at_least(4), kAwait);
  r.UDPSupport = !ec && n >= 4 && udpReply[1] == 0x00;
}

}  // namespace

namespace {

// Runs the negotiation with the proxy; `then` runs while its connection is
// still open.
template <class Then>
ProbeResult negotiateThen(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout,
                          Then then) {
  const auto start = Clock::now();
  ProbeResult r;
  r.Address = std::string(address);

  auto target = splitHostPort(address);
  if (!target) {
    r.Error = target.error().message();
    return r;
  }

  asio::io_context io;
  Exchange x(ctx, io);
  asio::co_spawn(io, negotiate(x, std::move(*target), timeout, start, r), [&x](std::exception_ptr) { x.finish(); });
  io.run();
  then(r);
  return r;
}

}  // namespace

ProbeResult SOCKS5Probe::Probe(const Context& ctx, std::string_view address) const {
  // The probe connection stays open through the exit check and closes when
  // the probe returns.
  return negotiateThen(ctx, address, Timeout, [&](ProbeResult& r) {
    if (!r.Available) return;
    if (auto ip = FetchExitIP(ctx, address)) r.ExitIP = std::move(*ip);
  });
}

ProbeResult SOCKS5Probe::Greet(const Context& ctx, std::string_view address) const {
  return negotiateThen(ctx, address, Timeout, [](ProbeResult&) {});
}

std::vector<ProbeResult> SOCKS5Probe::DiscoverLocal(const Context& ctx) const {
  return DiscoverLocal(ctx, DefaultProbePorts);
}

std::vector<ProbeResult> SOCKS5Probe::DiscoverLocal(const Context& ctx, std::span<const std::uint16_t> ports) const {
  std::vector<ProbeResult> found;
  for (const std::uint16_t port : ports) {
    ProbeResult r = Probe(ctx, "127.0.0.1:" + std::to_string(port));
    if (r.Available) found.push_back(std::move(r));
  }
  return found;
}

}  // namespace veloway::egress
