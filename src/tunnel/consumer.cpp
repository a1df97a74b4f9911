#include "tunnel/consumer.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <deque>
#include <future>

#include "base/asio_context.hpp"
#include "tunnel/conn_set.hpp"
#include "tunnel/io_thread.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/ready_conn.hpp"
#include "tunnel/relay_slots.hpp"
#include "tunnel/socks5_local_answer.hpp"
#include "tunnel/tls_stream.hpp"
#include "tunnel/wait.hpp"
#include "tunnel/window_conn.hpp"
#include "tunnel/ws_base.hpp"
#include "tunnel/ws_stream.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Duration = ConsumerOptions::Duration;

namespace {
// Waits after failed refills: as the provider's control link, 0.5 s
// doubling up to 8 s.
constexpr Duration kFirstRetry = std::chrono::milliseconds(500);
constexpr Duration kDoubleBelow = std::chrono::seconds(5);
// A taken stream's refill starts this long after the take.
constexpr Duration kRefillPause = std::chrono::milliseconds(5);
// The pool's dials under way at once. A grown pool refills a whole page's
// worth of streams; in waves of this many, the host's setups and the
// relay's queue of announced streams (64 a room) keep room for the local
// connections' own dials.
constexpr int kParallelRefills = 16;
}  // namespace

struct ConsumerState {
  explicit ConsumerState(const asio::any_io_executor& ex) : ln(ex) {}

  std::string base;
  std::string key;
  std::string token;
  Secret secret;
  // The pinned client settings, made once: building them per stream costs
  // about a fifth of a stream's set-up.
  std::shared_ptr<asio::ssl::context> tlsCfg;
  ConsumerOptions opts;

  tcp::acceptor ln;  // touched only on the loop
  uint16_t port = 0;
  connSet conns;
  std::atomic<int32_t> active{0};
  TrafficMeter meter;
  Context scope;  // ended by Close

  // What the receive windows of this end's streams may add up to.
  std::shared_ptr<WindowBudget> windows = std::make_shared<WindowBudget>();

  // The cap on open relay sockets: the relay socket of each stream holds a
  // lease on one until the socket is closed (see dial).
  std::shared_ptr<RelaySlots> slots;

  // The pool of ready streams, touched only on the loop.
  struct Pool {
    std::deque<std::shared_ptr<ReadyConn>> ready;  // oldest first
    int refilling = 0;         // dials under way
    bool failing = false;      // the last refill failed: one dial at a time
    bool waiting = false;      // a wait after a failure is under way
    Duration wait = kFirstRetry;
    // Local connections that asked for a stream since the pool last held
    // all it aims at; the most of them seen lately, and when.
    int sinceFull = 0;
    int burst = 0;
    std::chrono::steady_clock::time_point burstAt{};
  } pool;
  std::atomic<int32_t> readyCount{0};

  Duration plannedRetry(Duration d) const { return opts.poolRetryWait ? opts.poolRetryWait(d) : d; }
};

namespace {

using StatePtr = std::shared_ptr<ConsumerState>;

// A failed client handshake: errWrongHost itself when the pin refused the
// peer, also when only its text survived a lower layer.
Error handshakeFailure(SSL* ssl, const error_code& ec) {
  Error e = handshakeError(ssl, ec);
  if (e.is(errWrongHost) || e.message().find(errWrongHost.message()) != std::string::npos) return errWrongHost;
  return e;
}

// One stream through the relay. `slot`, when given, goes to the relay
// socket, which holds it until the socket is closed: a closing handshake
// keeps the socket open a while after the stream ended or failed, and only
// then may a waiting connection dial another under the cap.
asio::awaitable<Result<std::shared_ptr<Conn>>> dial(StatePtr st, Context ctx, RelaySlots::Lease slot = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = co_await dialStream(ctx, st->base + "/ws/relay/connect?key=" + queryEscape(st->key), st->token);
  if (!ws) co_return fail(ws.error());
  std::shared_ptr<WsByteStream> relay = *ws;
  if (slot) relay->holdUntilDropped(std::make_shared<RelaySlots::Lease>(std::move(slot)));
  auto tls = std::make_shared<TlsConn>(relay, st->tlsCfg);
  ContextWatch watch(ctx, ex, [relay] { relay->close(); });
  error_code ec;
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (watch.fired()) co_return fail(ctx.err().value_or(errCanceled));
  if (ec) {
    relay->close();
    co_return fail(handshakeFailure(tls->native_handle(), ec));
  }
  auto p = proof(st->secret, tls->native_handle());
  if (!p) {
    tls->close();
    co_return fail(p.error());
  }
  co_await asio::async_write(*tls, asio::buffer(*p), asio::redirect_error(asio::use_awaitable, ec));
  if (watch.fired()) co_return fail(ctx.err().value_or(errCanceled));
  if (ec) {
    tls->close();
    co_return fail(Error(ec.message()).wrap("send stream proof"));
  }
  // The proof went raw; framing starts behind it.
  if (windowAgreed(tls->native_handle())) co_return std::shared_ptr<Conn>(std::make_shared<WindowConn>(tls, st->windows));
  co_return std::shared_ptr<Conn>(tls);
}

// The pool. A local connection takes the oldest ready stream, and each take
// starts one refill; the pool never holds more than its target in ready
// streams and dials together. The target is poolSize, or the burst of local
// connections seen lately (see poolBurstMax). A failed refill, or a ready
// stream that ended by itself, makes the pool wait (0.5 s doubling to 8 s)
// and then try one dial at a time until one succeeds, so an unreachable
// host costs a dial every few seconds and local connections dial as they
// would without a pool.
void topUp(const StatePtr& st);

void noteCount(ConsumerState& st) { st.readyCount = static_cast<int32_t>(st.pool.ready.size()); }

// The most ready streams the pool grows to.
int burstLimit(const ConsumerState& st) {
  int most = st.opts.poolBurstMax;
  if (st.opts.maxRelaySockets > 0) most = std::min(most, st.opts.maxRelaySockets / 2);
  return std::max(most, st.opts.poolSize);
}

// The burst the pool still answers to: one older than the hold counts as
// none.
int recentBurst(const ConsumerState& st) {
  const auto& p = st.pool;
  return std::chrono::steady_clock::now() - p.burstAt > st.opts.poolBurstHold ? 0 : p.burst;
}

// How many ready streams the pool aims at now.
int poolTarget(const ConsumerState& st) {
  if (st.opts.poolSize <= 0) return 0;
  return std::clamp(recentBurst(st), st.opts.poolSize, burstLimit(st));
}

// A local connection asks for a stream. Counted from the moment the pool was
// last full, the connections measure the demand that outran its refills: a
// page's burst, not a steady trickle the pool keeps up with. While the pool
// fails to dial, connections it could not have served anyway do not count.
void noteDemand(ConsumerState& st) {
  auto& p = st.pool;
  if (st.opts.poolSize <= 0 || p.failing) return;
  p.sinceFull = std::min(p.sinceFull + 1, burstLimit(st));
  if (p.sinceFull >= recentBurst(st)) {
    p.burst = p.sinceFull;
    p.burstAt = std::chrono::steady_clock::now();
  }
}

void refillFailed(const StatePtr& st) {
  auto& p = st->pool;
  p.failing = true;
  if (p.waiting || st->scope.done()) return;
  p.waiting = true;
  asio::co_spawn(st->ln.get_executor(), [st]() -> asio::awaitable<void> {
    auto& p = st->pool;
    const bool alive = co_await waitFor(st->scope, st->plannedRetry(p.wait));
    p.waiting = false;
    if (p.wait < kDoubleBelow) p.wait *= 2;
    if (alive) topUp(st);
  }, asio::detached);
}

// A ready stream that ended or aged while it waited.
void dropReady(const StatePtr& st, const std::shared_ptr<ReadyConn>& r, ReadyConn::End why) {
  auto& ready = st->pool.ready;
  std::erase(ready, r);
  noteCount(*st);
  st->conns.remove(r);
  if (why == ReadyConn::End::aged) {
    topUp(st);
  } else {
    refillFailed(st);
  }
}

asio::awaitable<void> refill(StatePtr st, RelaySlots::Lease slot) {
  auto stream = co_await dial(st, st->scope.withTimeout(st->opts.setupLimit), std::move(slot));
  auto& p = st->pool;
  --p.refilling;
  if (!stream) {
    refillFailed(st);
    co_return;
  }
  auto r = std::make_shared<ReadyConn>(*stream);
  if (!st->conns.add(r)) co_return;
  p.failing = false;
  p.wait = kFirstRetry;
  std::weak_ptr<ReadyConn> weak = r;
  r->wait(st->opts.poolMaxAge, [st, weak](ReadyConn::End why) {
    if (auto r = weak.lock()) dropReady(st, r, why);
  });
  p.ready.push_back(std::move(r));
  noteCount(*st);
  if (static_cast<int>(p.ready.size()) >= poolTarget(*st)) p.sinceFull = 0;
  topUp(st);
}

void topUp(const StatePtr& st) {
  auto& p = st->pool;
  if (st->scope.done() || p.waiting) return;
  int room = poolTarget(*st) - static_cast<int>(p.ready.size()) - p.refilling;
  room = std::min(room, (p.failing ? 1 : kParallelRefills) - p.refilling);
  // Slots that local connections wait for go to them, not to the pool.
  room = std::min(room, st->slots->spare());
  for (; room > 0; --room) {
    ++p.refilling;
    asio::co_spawn(st->ln.get_executor(), refill(st, st->slots->tryTake()), asio::detached);
  }
}

// Starts the refill of a stream just taken after a short pause. A refill's
// dial and handshake cost both ends CPU; started at the take, they compete
// with the first bytes of the very connection the pool is there to speed up
// (measured on loopback: a new stream's first echo 1.9-2.6 ms with the
// refill at once, 1.1-1.3 ms with it 2-10 ms later). Over the internet the
// first answer takes a round trip anyway, and the refill is a few round
// trips long, so the pause costs the pool next to nothing.
void refillAfterPause(const StatePtr& st) {
  auto pause = std::make_shared<asio::steady_timer>(st->ln.get_executor(), kRefillPause);
  pause->async_wait([st, pause](error_code) { topUp(st); });
}

// The oldest ready stream that is still alive; null when none is.
std::shared_ptr<Conn> takeReady(const StatePtr& st) {
  auto& ready = st->pool.ready;
  while (!ready.empty()) {
    auto r = std::move(ready.front());
    ready.pop_front();
    noteCount(*st);
    if (r->take()) {
      refillAfterPause(st);
      return r;
    }
    // Its end is already visible: it must not carry the connection.
    st->conns.remove(r);
    refillFailed(st);
  }
  return nullptr;
}

// A stream for a local connection: a ready one, or one dialled now once a
// relay socket is free. Empty when none could be had within the setup limit.
asio::awaitable<std::shared_ptr<Conn>> streamFor(StatePtr st) {
  noteDemand(*st);
  if (auto r = takeReady(st)) co_return r;
  // None ready: the pool may have to grow to this burst, and refills as
  // after a take.
  if (st->opts.poolSize > 0) refillAfterPause(st);
  // Nothing is read from the local connection before the stream is
  // ready: what the application sends meanwhile waits in the socket.
  const Context setup = st->scope.withTimeout(st->opts.setupLimit);
  auto slot = co_await st->slots->take(setup);
  if (!slot) co_return nullptr;
  auto dialed = co_await dial(st, setup, std::move(slot));
  if (!dialed || !st->conns.add(*dialed)) co_return nullptr;
  co_return *dialed;
}

asio::awaitable<void> handle(StatePtr st, std::shared_ptr<TcpConn> local) {
  if (!st->conns.add(local)) co_return;
  auto stream = co_await streamFor(st);
  if (!stream) {
    st->conns.remove(local);
    co_return;
  }
  std::shared_ptr<Conn> carried = stream;
  if (st->opts.answerSocksGreeting) {
    carried = co_await openThroughStream(local, stream, st->opts.optimisticConnect,
                                         OpeningCounts{.sent = &st->meter.up, .answers = &st->meter.down});
    if (!carried) {
      st->conns.remove(stream);
      st->conns.remove(local);
      co_return;
    }
  }
  ++st->active;
  co_await Pipe(local, carried, PipeFlow{.countAB = &st->meter.up, .countBA = &st->meter.down});
  --st->active;
  st->conns.remove(stream);
  st->conns.remove(local);
}

asio::awaitable<void> acceptLoop(StatePtr st) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    error_code ec;
    tcp::socket s = co_await st->ln.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ex, handle(st, std::make_shared<TcpConn>(std::move(s))), asio::detached);
  }
}

}  // namespace

Result<std::unique_ptr<Consumer>> StartConsumer(std::string_view relayAddress, std::string_view roomKey,
                                                std::string_view token, const Secret& secret,
                                                ConsumerOptions options) {
  auto cfg = clientTLS(secret);
  if (!cfg) return fail(cfg.error());
  if (options.windowed) {
    if (auto offered = offerWindow(**cfg); !offered) return fail(offered.error());
  }
  auto io = std::make_unique<IoThread>();
  auto st = std::make_shared<ConsumerState>(io->executor());
  // The loop has no work on the listener yet, so it may be set up here.
  error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), options.port);
  st->ln.open(at.protocol(), ec);
  // A fixed port is bound again right after the previous session on it
  // ended, while its old connections still linger in TIME_WAIT.
  if (!ec && options.port != 0) st->ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->ln.bind(at, ec);
  if (!ec) st->ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(ec.message()).wrap("listen on 127.0.0.1"));
  st->port = st->ln.local_endpoint(ec).port();
  st->base = WSBase(relayAddress);
  st->key = roomKey;
  st->token = token;
  st->secret = secret;
  st->tlsCfg = std::move(*cfg);
  st->opts = std::move(options);
  std::weak_ptr<ConsumerState> weak = st;
  // Posted: a slot comes back in the middle of pool bookkeeping, which
  // decides itself whether to refill at once.
  st->slots = std::make_shared<RelaySlots>(st->opts.maxRelaySockets, [weak] {
    auto s = weak.lock();
    if (!s || s->scope.done()) return;
    asio::post(s->ln.get_executor(), [weak] {
      if (auto s = weak.lock()) topUp(s);
    });
  });

  std::unique_ptr<Consumer> c(new Consumer());
  c->st_ = st;
  c->io_ = std::move(io);
  asio::co_spawn(c->io_->executor(), acceptLoop(st), asio::detached);
  if (st->opts.poolSize > 0) asio::post(c->io_->executor(), [st] { topUp(st); });
  return c;
}

std::string Consumer::Addr() const { return "127.0.0.1:" + std::to_string(st_->port); }

int32_t Consumer::Streams() const { return st_->active.load(); }

int32_t Consumer::Ready() const { return st_->readyCount.load(); }

int32_t Consumer::Waiting() const { return st_->slots->waiting(); }
TrafficUsage Consumer::Usage() const { return st_->meter.read(std::chrono::steady_clock::now()); }

Result<std::shared_ptr<Conn>> Consumer::Dial(const Context& ctx) {
  if (io_->runningHere()) return fail("Dial called on the consumer's own loop");
  std::promise<Result<std::shared_ptr<Conn>>> done;
  auto result = done.get_future();
  asio::co_spawn(io_->executor(), dial(st_, ctx),
                 [&done](std::exception_ptr e, Result<std::shared_ptr<Conn>> r) {
                   if (e) r = fail("stream setup failed");
                   done.set_value(std::move(r));
                 });
  return result.get();
}

void Consumer::Close() {
  st_->scope.cancel();
  // The ready streams go with the loop: none may outlive it in the state.
  auto closeListener = [st = st_] {
    error_code ignored;
    st->ln.close(ignored);
    st->pool.ready.clear();
    noteCount(*st);
  };
  if (io_->runningHere()) {
    closeListener();
  } else {
    std::promise<void> closed;
    asio::post(io_->executor(), [&] {
      closeListener();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  st_->conns.closeAll();
}

Consumer::~Consumer() {
  Close();
  // The state's timers and sockets belong to the loop's io_context: they go
  // while it still exists, after the loop has stopped.
  io_->finish();
  st_.reset();
  io_.reset();
}

}  // namespace veloway::tunnel
