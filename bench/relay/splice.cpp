/*
 * Compares the throughput and CPU cost of moving bytes through the relay's spliced WebSocket
 * streams and through a plain TCP forwarder. For either path this process plays both ends: write
 * loops push fixed-size messages in, read loops add up what comes out, and a timed window samples
 * the byte total and the CPU time of the process in the middle. The loops share a Flow and end
 * only when their sockets fail, so each path cuts its sockets and then waits for the running count
 * to reach zero.
 */
#include "splice.hpp"

#include <unistd.h>

#include "figures.hpp"
#include "report.hpp"
#include "stream_pairs.hpp"

namespace relaybench {

namespace {

// Byte counts of the receiving halves and the number of loops still running.
struct Flow {
  // One slot per read loop. Slots only grow, so the difference of two totals is the traffic
  // between them.
  std::vector<uint64_t> received;
  // Raised before a loop is spawned and lowered as its last step. Raising it inside the loop could
  // let the closing wait see zero too early.
  int running = 0;
  uint64_t total() const {
    uint64_t sum = 0;
    for (auto r : received) sum += r;
    return sum;
  }
};

// The two overloads give writeLoop one call for both transports: here a whole WebSocket message,
// below the same bytes written raw.
asio::awaitable<void> send(Ws& ws, const std::vector<unsigned char>& msg, boost::system::error_code& ec) {
  std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(msg), use_tuple);
}
asio::awaitable<void> send(tcp::socket& s, const std::vector<unsigned char>& msg, boost::system::error_code& ec) {
  std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(msg), use_tuple);
}

// Has no stop flag: it writes until an error, which the cut at the end of a case brings about.
template <class S>
asio::awaitable<void> writeLoop(std::shared_ptr<S> s, size_t bytes, std::shared_ptr<Flow> flow) {
  std::vector<unsigned char> msg(bytes, 'r');
  boost::system::error_code ec;
  while (!ec) co_await send(*s, msg, ec);
  --flow->running;
}

// On a WebSocket async_read_some yields payload without frame headers, so both paths count the
// same kind of bytes.
template <class S>
asio::awaitable<void> readLoop(std::shared_ptr<S> s, size_t slot, std::shared_ptr<Flow> flow) {
  std::vector<unsigned char> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    flow->received[slot] += n;
  }
  --flow->running;
}

// A negative CPU figure means that no bytes moved and there is nothing to divide by; print leaves
// such a line out.
struct Measured {
  double mbps = 0;
  double cpuPerGB = -1;        // the process in the middle
  double clientCpuPerGB = -1;  // this process, both ends of the path
};

// Lets the flow warm up, then counts bytes and the middle process's CPU.
asio::awaitable<Measured> window(const SpliceOptions& o, const WatchedProcess& middle, std::shared_ptr<Flow> flow) {
  const WatchedProcess self{"client", getpid(), false};
  co_await sleepSeconds(o.warmSeconds);
  uint64_t b0 = flow->total();
  double c0 = sample(middle).cpuSeconds, s0 = sample(self).cpuSeconds;
  auto t0 = Clock::now();
  co_await sleepSeconds(o.seconds);
  uint64_t b1 = flow->total();
  double c1 = sample(middle).cpuSeconds, s1 = sample(self).cpuSeconds;
  // Uses the measured time, since a sleep can overrun. With 2e9 bytes in 2 s and 1 CPU second in
  // the middle process, the result is 1000 MB/s and 0.5 s per GB.
  double dt = seconds(Clock::now() - t0);
  Measured m;
  double bytes = static_cast<double>(b1 - b0);
  m.mbps = bytes / dt / 1e6;
  if (bytes > 0) {
    m.cpuPerGB = (c1 - c0) / (bytes / 1e9);
    m.clientCpuPerGB = (s1 - s0) / (bytes / 1e9);
  }
  co_return m;
}

void print(const std::string& name, const Measured& m) {
  report(name + "_MBps", fmt(m.mbps, 0));
  if (m.cpuPerGB >= 0) report(name + "_cpu_s_per_GB", fmt(m.cpuPerGB, 2));
  if (m.clientCpuPerGB >= 0) report(name + "_client_cpu_s_per_GB", fmt(m.clientCpuPerGB, 2));
}

asio::awaitable<void> throughRelay(const SpliceOptions& o, const SpliceCase& c) {
  std::string name = "splice_" + c.name() + "_relay";
  auto ep = relayEndpoint(o.relayUrl);
  RoomClient api(o.relayUrl);
  auto room = makeActiveRoom(api);
  if (!ep || !room) {
    report(name + "_error", room ? "bad relay address" : room.error().message());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto flow = std::make_shared<Flow>();
  flow->received.assign(c.streams, 0);
  StreamPairs pairs(*ep, *room);
  auto ok = co_await pairs.openControl(api);
  size_t slot = 0;
  // Every host half gets its reader as soon as it is handed over, while writers start only after
  // all pairs are open, so the window doesn't include set-up.
  if (ok) ok = co_await pairs.open(c.streams, c.streams, [&](std::shared_ptr<Ws> host) {
    // Makes room should more host halves arrive than there are streams, so that a reader's slot
    // index stays within the vector.
    if (slot >= flow->received.size()) flow->received.push_back(0);
    ++flow->running;
    asio::co_spawn(ex, readLoop(host, slot++, flow), asio::detached);
  });
  if (!ok) {
    report(name + "_error", ok.error().message());
  } else {
    for (auto& p : pairs.partners()) {
      ++flow->running;
      asio::co_spawn(ex, writeLoop(p, c.messageBytes, flow), asio::detached);
    }
    print(name, co_await window(o, o.relay, flow));
  }
  // Reached after a failed set-up too. The wait below also covers the pairs' own coroutines, which
  // must end before the local pairs object is destroyed.
  pairs.cutAll();
  while (flow->running > 0 || pairs.running() > 0) co_await sleepSeconds(0.005);
}

asio::awaitable<void> throughForwarder(const SpliceOptions& o, const SpliceCase& c) {
  std::string name = "splice_" + c.name() + "_tcp";
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor sink(ex);
  boost::system::error_code ec;
  // Each step runs only if the one before succeeded, so ec keeps the first error for the report.
  sink.open(o.sinkListen.protocol(), ec);
  // Every case binds the same address again, and connections left over from the previous case
  // could otherwise make the bind fail.
  if (!ec) sink.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) sink.bind(o.sinkListen, ec);
  if (!ec) sink.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    report(name + "_error", "sink listen: " + ec.message());
    co_return;
  }
  auto flow = std::make_shared<Flow>();
  flow->received.assign(c.streams, 0);
  std::vector<std::shared_ptr<tcp::socket>> senders, receivers;
  for (int i = 0; i < c.streams; ++i) {
    auto out = std::make_shared<tcp::socket>(ex);
    if (auto [cec] = co_await out->async_connect(o.forwarder, use_tuple); cec) {
      report(name + "_error", "connect: " + cec.message());
      break;
    }
    out->set_option(tcp::no_delay(true));
    // Accepting right after each connect leaves one connection in flight at a time, so sender i
    // and receiver i are the two ends of one path.
    auto [aec, in] = co_await sink.async_accept(use_tuple);
    if (aec) {
      report(name + "_error", "accept: " + aec.message());
      break;
    }
    senders.push_back(out);
    receivers.push_back(std::make_shared<tcp::socket>(std::move(in)));
  }
  // A break above leaves fewer senders than streams. Measuring is then skipped, but the sockets
  // already opened are still cut below.
  if (static_cast<int>(senders.size()) == c.streams) {
    for (size_t i = 0; i < receivers.size(); ++i) {
      ++flow->running;
      asio::co_spawn(ex, readLoop(receivers[i], i, flow), asio::detached);
    }
    for (auto& s : senders) {
      ++flow->running;
      asio::co_spawn(ex, writeLoop(s, c.messageBytes, flow), asio::detached);
    }
    print(name, co_await window(o, o.forward, flow));
  }
  for (auto& s : senders) cut(*s);
  for (auto& s : receivers) cut(*s);
  while (flow->running > 0) co_await sleepSeconds(0.005);
}

}  // namespace

// Integer division: 8 streams of 65536 bytes become "8x64K", while 1500 bytes show as "1K".
std::string SpliceCase::name() const {
  return std::to_string(streams) + "x" + std::to_string(messageBytes / 1024) + "K";
}

void runSplice(const SpliceOptions& o) {
  // The 20 s beyond warm-up and window are for opening the streams and for the wait after the cut.
  double limit = o.seconds + o.warmSeconds + 20;
  // The two paths alternate case by case, so that a change in the shared
  // machine's load touches both columns alike.
  for (const auto& c : o.cases) {
    if (!runBounded(limit, [&] { return throughForwarder(o, c); })) report("splice_" + c.name() + "_tcp_error", "timed out");
    if (!runBounded(limit, [&] { return throughRelay(o, c); })) report("splice_" + c.name() + "_relay_error", "timed out");
  }
}

}  // namespace relaybench
