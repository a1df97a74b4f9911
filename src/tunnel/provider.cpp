#include "tunnel/provider.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <mutex>
#include <optional>

#include "base/asio_context.hpp"
#include "base/copy_buffer.hpp"
#include "base/json.hpp"
#include "tunnel/conn_set.hpp"
#include "tunnel/destination_tap.hpp"
#include "tunnel/io_thread.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/scope_exit.hpp"
#include "tunnel/socks5_proxy_pacer.hpp"
#include "tunnel/shared_budget.hpp"
#include "tunnel/tls_stream.hpp"
#include "tunnel/wait.hpp"
#include "tunnel/window_conn.hpp"
#include "tunnel/ws_base.hpp"
#include "tunnel/ws_dial.hpp"
#include "tunnel/ws_stream.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using Duration = ProviderOptions::Duration;

namespace {
constexpr Duration kFirstWait = 500ms;
constexpr Duration kDoubleBelow = 5s;
const std::string kLinkLost = "relay link lost; reconnecting";
}  // namespace

struct ProviderState {
  std::string base;
  std::string key;
  std::string token;
  std::string target;
  Secret secret;
  std::shared_ptr<asio::ssl::context> tlsCfg;  // shared read-only by every stream
  ProviderOptions opts;

  Context scope;  // ended by Close
  asio::any_io_executor ex;  // the loop every stream runs on
  connSet streams;
  TrafficMeter meter;
  DestinationTable destinations;
  std::atomic<uint64_t> limit{0};
  std::unique_ptr<SharedBudget> budget;  // on the loop only
  // What the receive windows of this end's streams may add up to.
  std::shared_ptr<WindowBudget> windows = std::make_shared<WindowBudget>();
  std::atomic<int32_t> active{0};
  std::atomic<uint64_t> proxyFailures{0};
  int settingUp = 0;  // streams between announcement and checked proof; on the loop only

  mutable std::mutex mu;  // guards the three below
  bool online = false;
  std::string lastErr;
  bool closed = false;

  // online and lastErr change together, so Status never sees one without the
  // other; after Close nothing changes any more.
  void setOnline(bool on, std::string err) {
    std::lock_guard lock(mu);
    if (closed) return;
    online = on;
    lastErr = std::move(err);
  }

  Duration plannedWait(Duration d) const { return opts.reconnectWait ? opts.reconnectWait(d) : d; }
};

namespace {

using StatePtr = std::shared_ptr<ProviderState>;

// The stream id of a control message, or "" when the message is not JSON or
// names no stream.
std::string announcedStream(std::string_view message) {
  auto j = parseJson(message);
  if (!j || !j->is_object()) return "";
  auto id = stringField(*j, "stream");
  return id ? *id : "";
}

// Holds one of the limited setup places until the proof is checked or the
// setup fails.
class SetupPlace {
 public:
  explicit SetupPlace(std::shared_ptr<ProviderState> st) : st_(std::move(st)) { ++st_->settingUp; }
  SetupPlace(const SetupPlace&) = delete;
  SetupPlace& operator=(const SetupPlace&) = delete;
  ~SetupPlace() { release(); }
  void release() {
    if (st_) --st_->settingUp;
    st_.reset();
  }

 private:
  std::shared_ptr<ProviderState> st_;
};

// The partner's first bytes of a stream: the local proxy is dialled only
// once they arrive.
constexpr std::size_t kFirstRead = CopyBuffer::kIdleSize;

asio::awaitable<void> serve(StatePtr st, std::string id, std::shared_ptr<SetupPlace> place) {
  auto ex = co_await asio::this_coro::executor;
  Context setup = st->scope.withTimeout(st->opts.setupLimit);
  auto dialed = co_await dialStream(
      setup, st->base + "/ws/relay/accept?key=" + queryEscape(st->key) + "&id=" + queryEscape(id), st->token);
  if (!dialed) co_return;
  std::shared_ptr<WsByteStream> relay = *dialed;
  if (!st->streams.add(relay)) co_return;
  ScopeExit dropRelay([&] { st->streams.remove(relay); });

  relay->setDeadline(std::chrono::steady_clock::now() + st->opts.setupLimit);
  auto tls = std::make_shared<TlsConn>(relay, st->tlsCfg);
  {
    ContextWatch watch(setup, ex, [relay] { relay->close(); });
    error_code ec;
    co_await tls->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || watch.fired()) co_return;
    auto expected = proof(st->secret, tls->native_handle());
    if (!expected) co_return;
    Proof got{};
    co_await asio::async_read(*tls, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || watch.fired() || !proofEqual(*expected, got)) co_return;
    relay->setDeadline(std::nullopt);
  }
  place->release();
  // The proof came raw; framing starts behind it.
  std::shared_ptr<Conn> stream = tls;
  if (windowAgreed(tls->native_handle())) stream = std::make_shared<WindowConn>(tls, st->windows);

  // A partner may set streams up before it needs them; such a stream holds
  // no proxy connection while it waits (some proxies close a connection
  // that has not finished its handshake within seconds).
  auto first = std::make_unique_for_overwrite<std::uint8_t[]>(kFirstRead);
  error_code ec;
  const std::size_t n =
      co_await stream->async_read_some(asio::buffer(first.get(), kFirstRead), asio::redirect_error(asio::use_awaitable, ec));
  if (n == 0) co_return;
  st->meter.down.fetch_add(n, std::memory_order_relaxed);
  st->budget->charge(n);
  // Where the stream goes is read as its bytes pass; a blocked destination
  // ends it before the proxy is even dialled when the request came whole.
  std::optional<DestinationTap> tap;
  if (st->opts.readDestinations) {
    tap.emplace(st->destinations, std::weak_ptr<Conn>(stream));
    tap->passed(n);
    if (!tap->look({first.get(), n})) co_return;
  }
  auto local = co_await dialTCP(st->scope.withTimeout(st->opts.setupLimit), st->target);
  if (!local) {
    // Counted so that the owner can check the proxy at once, not only on
    // its next round.
    if (!st->scope.done()) ++st->proxyFailures;
    co_return;
  }
  std::shared_ptr<TcpConn> proxy = *local;
  if (!st->streams.add(proxy)) co_return;
  ScopeExit dropProxy([&] { st->streams.remove(proxy); });
  // The partner may send a SOCKS5 opening in one piece; the proxy gets it
  // step by step.
  const auto answersPassed = [&](std::size_t k) {
    st->meter.up.fetch_add(k, std::memory_order_relaxed);
    st->budget->charge(k);
    if (tap) tap->passed(k);
  };
  if (!co_await writeOpeningToProxy(*stream, *proxy, first.get(), n, answersPassed)) co_return;
  first.reset();

  ++st->active;
  co_await Pipe(stream, proxy,
                PipeFlow{.countAB = &st->meter.down,
                         .countBA = &st->meter.up,
                         .budget = st->budget.get(),
                         .tap = tap ? &*tap : nullptr});
  --st->active;
}

// Reads announcements until the link fails or the provider closes.
asio::awaitable<void> readAnnouncements(StatePtr st, WebSocket& ws) {
  auto ex = co_await asio::this_coro::executor;
  ContextWatch watch(st->scope, ex, [&ws] { ws.closeNow(); });
  boost::beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    co_await ws.async_read_message(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string id = announcedStream(boost::beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    // Beyond the limit an announcement is dropped: a hostile relay could
    // otherwise make the host open sockets without end.
    if (id.empty() || st->settingUp >= st->opts.maxSetups) continue;
    asio::co_spawn(ex, serve(st, std::move(id), std::make_shared<SetupPlace>(st)), asio::detached);
  }
}

asio::awaitable<void> run(StatePtr st) {
  const std::string address = st->base + "/ws/relay/provider?key=" + queryEscape(st->key);
  Duration wait = kFirstWait;
  if (st->opts.firstDialDelay > Duration::zero() && !co_await waitFor(st->scope, st->opts.firstDialDelay)) co_return;
  while (!st->scope.done()) {
    auto ws = co_await dialWS(st->scope.withTimeout(st->opts.controlDialLimit), address, st->token);
    if (!ws) {
      st->setOnline(false, ws.error().message());
    } else {
      st->setOnline(true, "");
      co_await readAnnouncements(st, **ws);
      (*ws)->closeNow();
      st->setOnline(false, kLinkLost);
      wait = kFirstWait;
    }
    if (!co_await waitFor(st->scope, st->plannedWait(wait))) break;
    if (wait < kDoubleBelow) wait *= 2;
  }
}

}  // namespace

Result<std::unique_ptr<Provider>> StartProvider(std::string_view relayAddress, std::string_view roomKey,
                                                std::string_view token, std::string_view proxyAddress,
                                                const Secret& secret, ProviderOptions options) {
  auto cfg = serverTLS(secret);
  if (!cfg) return fail(cfg.error());
  if (options.windowed) {
    if (auto accepted = acceptWindow(**cfg); !accepted) return fail(accepted.error());
  }
  auto st = std::make_shared<ProviderState>();
  st->base = WSBase(relayAddress);
  st->key = roomKey;
  st->token = token;
  st->target = proxyAddress;
  st->secret = secret;
  st->tlsCfg = std::move(*cfg);
  st->opts = std::move(options);

  std::unique_ptr<Provider> p(new Provider());
  p->st_ = st;
  p->io_ = std::make_unique<IoThread>();
  st->ex = p->io_->executor();
  st->budget = std::make_unique<SharedBudget>(loopClock(st->ex));
  asio::co_spawn(p->io_->executor(), run(std::move(st)), asio::detached);
  return p;
}

ProviderStatus Provider::Status() const {
  ProviderStatus s;
  s.active = st_->active.load();
  s.proxyFailures = st_->proxyFailures.load();
  std::lock_guard lock(st_->mu);
  s.online = st_->online;
  s.lastErr = st_->lastErr;
  return s;
}

TrafficUsage Provider::Usage() const { return st_->meter.read(std::chrono::steady_clock::now()); }

void Provider::SetLimit(uint64_t bytesPerSecond) {
  st_->limit = bytesPerSecond;
  asio::post(st_->ex, [st = st_, bytesPerSecond] { st->budget->setRate(bytesPerSecond); });
}

uint64_t Provider::Limit() const { return st_->limit.load(); }

std::vector<DestinationRecord> Provider::Destinations() const { return st_->destinations.records(); }

veloway::Status Provider::BlockDestination(std::string_view destination) { return st_->destinations.block(destination); }

void Provider::Close() {
  st_->scope.cancel();
  // Releases the streams waiting for the budget, and its timer, while the
  // loop still runs.
  asio::post(st_->ex, [st = st_] { st->budget->close(); });
  st_->streams.closeAll();
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  st_->online = false;
  st_->lastErr.clear();
}

Provider::~Provider() {
  Close();
  // The state holds the budget's timer: it goes while the loop's io_context
  // still exists, after the loop has stopped.
  io_->finish();
  st_.reset();
  io_.reset();
}

}  // namespace veloway::tunnel
