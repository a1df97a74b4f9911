// Load client for the data-plane benchmarks. Drives one path to the sink
// (direct, a SOCKS5 proxy such as `ssh -D`, or a tunnel's local port) and
// prints one tab-separated "RESULT path metric value" line per figure.
//
//   dp_load --path NAME --entry HOST:PORT[,HOST:PORT...] [--socks-dest HOST:PORT]
//           [--proc name=pid[+]]... [--tests bulk1,bulk8,up1,latency,rtt,conc,fetch64]
//           [--seconds S] [--latency-count N] [--latency-gap-ms G] [--conc N] [--conc-setup K]
//           [--lat-metric NAME] [--page-count N] [--page-gap-ms G] [--trace 1]
//
// The latency test reports NAME_median_ms, NAME_p99_ms and NAME_ok (NAME is
// "lat" unless given). The page test loads a page the way a browser does
// (see onePage) and reports page_far_ms, the median load over its pages;
// with --trace 1 it also prints, per page, each connection's steps (TCP
// connect, method reply, CONNECT reply, each object's last byte) in ms from
// the page's start, to show where a page's time goes.
//
// With --socks-dest every entry is a SOCKS5 proxy and each stream first does a
// no-auth CONNECT to that address. Several entries spread concurrent streams
// over them (one tunnel room holds a bounded number of streams).
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "figures.hpp"
#include "proc_stats.hpp"
#include "sink_protocol.hpp"

using namespace dpbench;

namespace {

struct Options {
  std::string path = "path";
  std::vector<tcp::endpoint> entries;
  std::optional<tcp::endpoint> socksDest;
  std::vector<WatchedProcess> procs;
  std::set<std::string> tests{"bulk1", "bulk8", "up1", "latency", "rtt", "conc"};
  double seconds = 2.0;
  double warmSeconds = 0.3;
  int parallel = 8;
  int latencyCount = 300;
  double latencyGapSeconds = 0;  // between new streams: lets a pool refill, as between a user's clicks
  int concStreams = 500;
  int concSetup = 32;
  size_t concBytes = 16 * 1024;
  std::string latMetric = "lat";
  int pageCount = 5;
  double pageGapSeconds = 1.0;
  bool trace = false;
};

// When one connection of a traced page passed each of its steps.
struct StepTimes {
  std::vector<std::pair<const char*, Clock::time_point>> steps;
  void mark(const char* what) { steps.emplace_back(what, Clock::now()); }
};

void result(const Options& o, const std::string& metric, const std::string& value) {
  std::printf("RESULT\t%s\t%s\t%s\n", o.path.c_str(), metric.c_str(), value.c_str());
  std::fflush(stdout);
}

double cpuTotal(const Options& o) {
  double sum = 0;
  for (auto& p : o.procs) sum += sample(p).cpuSeconds;
  return sum;
}

// No-auth SOCKS5 CONNECT to an IPv4 address; true when the proxy answers success.
asio::awaitable<bool> socksConnect(tcp::socket& s, const tcp::endpoint& dest, StepTimes* t = nullptr) {
  unsigned char greet[3] = {5, 1, 0};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(greet), use_tuple); ec) co_return false;
  unsigned char choice[2];
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(choice), use_tuple); ec) co_return false;
  if (choice[0] != 5 || choice[1] != 0) co_return false;
  if (t) t->mark("method");
  auto ip = dest.address().to_v4().to_bytes();
  unsigned char req[10] = {5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3],
                           static_cast<unsigned char>(dest.port() >> 8),
                           static_cast<unsigned char>(dest.port() & 0xff)};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), use_tuple); ec) co_return false;
  unsigned char head[5];
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), use_tuple); ec) co_return false;
  if (head[0] != 5 || head[1] != 0) co_return false;
  // head[4] is the first byte of the bound address (or its length for a name).
  size_t rest = head[3] == 1 ? 3 + 2 : head[3] == 4 ? 15 + 2 : head[3] == 3 ? head[4] + 2 : 0;
  if (rest == 0) co_return false;
  std::vector<unsigned char> tail(rest);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(tail), use_tuple);
  if (t) t->mark("connected");
  co_return !ec;
}

// Connects through the path (entry index picks the entry round-robin).
asio::awaitable<bool> openStream(const Options& o, size_t index, tcp::socket& s, StepTimes* t = nullptr) {
  const auto& entry = o.entries[index % o.entries.size()];
  if (auto [ec] = co_await s.async_connect(entry, use_tuple); ec) co_return false;
  if (t) t->mark("tcp");
  s.set_option(tcp::no_delay(true));
  if (o.socksDest) co_return co_await socksConnect(s, *o.socksDest, t);
  co_return true;
}

// ---- bulk throughput -------------------------------------------------------

struct BulkState {
  std::vector<std::shared_ptr<tcp::socket>> socks;
  std::vector<uint64_t> counted;  // bytes received, or bytes the sink confirmed
  int running = 0;
  bool failed = false;
};

asio::awaitable<void> downloadStream(std::shared_ptr<BulkState> st, size_t i) {
  std::vector<unsigned char> buf(256 * 1024);
  auto& s = *st->socks[i];
  char mode = kDownload;
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&mode, 1), use_tuple); !ec) {
    for (;;) {
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (rec) break;
      st->counted[i] += r;
    }
  }
  --st->running;
}

asio::awaitable<void> uploadReports(std::shared_ptr<BulkState> st, size_t i) {
  unsigned char report[8];
  for (;;) {
    auto [ec, n] = co_await asio::async_read(*st->socks[i], asio::buffer(report), use_tuple);
    if (ec) break;
    st->counted[i] = getU64(report);
  }
  --st->running;
}

asio::awaitable<void> uploadStream(std::shared_ptr<BulkState> st, size_t i) {
  std::vector<unsigned char> buf(256 * 1024, 'y');
  buf[0] = static_cast<unsigned char>(kUpload);
  auto& s = *st->socks[i];
  ++st->running;
  asio::co_spawn(s.get_executor(), uploadReports(st, i), asio::detached);
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), use_tuple);
    if (ec) break;
  }
  --st->running;
}

asio::awaitable<void> bulk(const Options& o, std::string name, bool up, int streams) {
  auto st = std::make_shared<BulkState>();
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto s = std::make_shared<tcp::socket>(ex);
    if (!co_await openStream(o, 0, *s)) {
      result(o, name + "_error", "stream setup failed");
      co_return;
    }
    st->socks.push_back(s);
  }
  st->counted.assign(streams, 0);
  for (int i = 0; i < streams; ++i) {
    ++st->running;
    asio::co_spawn(ex, up ? uploadStream(st, i) : downloadStream(st, i), asio::detached);
  }
  auto total = [&] {
    uint64_t sum = 0;
    for (auto c : st->counted) sum += c;
    return sum;
  };
  co_await sleepSeconds(o.warmSeconds);
  uint64_t b0 = total();
  double c0 = cpuTotal(o);
  std::vector<double> part0;
  for (auto& p : o.procs) part0.push_back(sample(p).cpuSeconds);
  auto t0 = Clock::now();
  co_await sleepSeconds(o.seconds);
  uint64_t b1 = total();
  double c1 = cpuTotal(o);
  std::ostringstream parts;
  for (size_t k = 0; k < o.procs.size(); ++k) {
    const double gb = static_cast<double>(b1 - b0) / 1e9;
    parts << (k ? " " : "") << o.procs[k].name << "=" << fmt(gb > 0 ? (sample(o.procs[k]).cpuSeconds - part0[k]) / gb : 0, 2);
  }
  double dt = seconds(Clock::now() - t0);
  for (auto& s : st->socks) s->close();
  while (st->running > 0) co_await sleepSeconds(0.01);

  double bytes = static_cast<double>(b1 - b0);
  const double mbps = bytes / dt / 1e6;
  result(o, name + "_MBps", fmt(mbps, mbps < 100 ? 2 : 0));
  if (!o.procs.empty() && bytes > 0) result(o, name + "_cpu_s_per_GB", fmt((c1 - c0) / (bytes / 1e9), 2));
  if (o.procs.size() > 1 && bytes > 0) result(o, name + "_cpu_by_process", parts.str());
}

// ---- new-stream latency ----------------------------------------------------

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Local connect (and SOCKS5 CONNECT where the path needs it) to the first
// echoed byte: what an application waits for before its first answer.
asio::awaitable<std::optional<double>> oneEcho(const Options& o) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto t0 = Clock::now();
  if (!co_await openStream(o, 0, s)) co_return std::nullopt;
  char mode = kEcho, back = 0;
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&mode, 1), use_tuple); ec) co_return std::nullopt;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&back, 1), use_tuple); ec || back != kEcho)
    co_return std::nullopt;
  co_return seconds(Clock::now() - t0) * 1e3;
}

asio::awaitable<void> latency(const Options& o) {
  for (int i = 0; i < 5; ++i) co_await oneEcho(o);  // warm-up, not counted
  if (o.latencyGapSeconds > 0) co_await sleepSeconds(o.latencyGapSeconds);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < o.latencyCount; ++i) {
    if (auto v = co_await oneEcho(o)) ms.push_back(*v);
    else ++failed;
    if (o.latencyGapSeconds > 0) co_await sleepSeconds(o.latencyGapSeconds);
  }
  result(o, o.latMetric + "_median_ms", fmt(percentile(ms, 0.5), 2));
  result(o, o.latMetric + "_p99_ms", fmt(percentile(ms, 0.99), 2));
  result(o, o.latMetric + "_ok", std::to_string(ms.size()) + "/" + std::to_string(o.latencyCount));
}

// ---- page load -------------------------------------------------------------

// One page as a browser loads it: a document on a new connection to the
// first of four destinations, then 40 objects of 2-64 KiB spread over the
// four, each destination fetching over up to six connections of its own
// (new ones, as a browser opens them; the document's is reused). From the
// first connect to the last byte. The four destinations are the same sink:
// what matters is that each has its own connections.
constexpr int kDestinations = 4;
constexpr int kConnectionsPerDestination = 6;
constexpr int kObjects = 40;
constexpr size_t kDocumentBytes = 48 * 1024;

size_t objectBytes(int i) { return (2 + static_cast<size_t>(i * 37) % 63) * 1024; }

struct PageState {
  std::vector<std::vector<size_t>> queue;  // per destination, objects still to fetch
  int busy = 0;
  bool failed = false;
  std::vector<std::shared_ptr<StepTimes>> traced;  // with --trace: one per connection
};

asio::awaitable<bool> fetch(tcp::socket& s, size_t bytes) {
  unsigned char size[4] = {static_cast<unsigned char>(bytes >> 24), static_cast<unsigned char>(bytes >> 16),
                           static_cast<unsigned char>(bytes >> 8), static_cast<unsigned char>(bytes)};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(size), use_tuple); ec) co_return false;
  std::vector<unsigned char> body(bytes);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(body), use_tuple);
  co_return !ec;
}

asio::awaitable<bool> openRequests(const Options& o, tcp::socket& s, StepTimes* t) {
  if (!co_await openStream(o, 0, s, t)) co_return false;
  char mode = kRequests;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(&mode, 1), use_tuple);
  co_return !ec;
}

asio::awaitable<void> pageWorker(const Options& o, std::shared_ptr<PageState> st, int dest,
                                 std::shared_ptr<tcp::socket> s, std::shared_ptr<StepTimes> t) {
  auto& q = st->queue[dest];
  if (!s) {
    s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    if (!co_await openRequests(o, *s, t.get())) st->failed = true;
  }
  while (!st->failed && !q.empty()) {
    const size_t bytes = q.back();
    q.pop_back();
    if (!co_await fetch(*s, bytes)) st->failed = true;
    if (t) t->mark("object");
  }
  --st->busy;
}

void printTrace(const PageState& st, Clock::time_point t0) {
  for (size_t i = 0; i < st.traced.size(); ++i) {
    std::string line = "TRACE conn " + std::to_string(i) + ":";
    for (auto& [what, at] : st.traced[i]->steps) line += std::string(" ") + what + " " + fmt(seconds(at - t0) * 1e3, 1);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

asio::awaitable<std::optional<double>> onePage(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  auto t0 = Clock::now();
  auto st = std::make_shared<PageState>();
  auto traced = [&]() -> std::shared_ptr<StepTimes> {
    if (!o.trace) return nullptr;
    return st->traced.emplace_back(std::make_shared<StepTimes>());
  };
  auto document = std::make_shared<tcp::socket>(ex);
  auto docTimes = traced();
  if (!co_await openRequests(o, *document, docTimes.get()) || !co_await fetch(*document, kDocumentBytes))
    co_return std::nullopt;
  if (docTimes) docTimes->mark("document");
  st->queue.resize(kDestinations);
  for (int i = kObjects - 1; i >= 0; --i) st->queue[i % kDestinations].push_back(objectBytes(i));
  for (int d = 0; d < kDestinations; ++d) {
    const int conns = std::min<int>(kConnectionsPerDestination, static_cast<int>(st->queue[d].size()));
    for (int k = 0; k < conns; ++k) {
      ++st->busy;
      const bool reuse = d == 0 && k == 0;
      asio::co_spawn(ex, pageWorker(o, st, d, reuse ? document : nullptr, reuse ? docTimes : traced()),
                     asio::detached);
    }
  }
  while (st->busy > 0) co_await sleepSeconds(0.0005);
  if (o.trace) printTrace(*st, t0);
  if (st->failed) co_return std::nullopt;
  co_return seconds(Clock::now() - t0) * 1e3;
}

asio::awaitable<void> page(const Options& o) {
  std::vector<double> ms;
  for (int i = 0; i < o.pageCount; ++i) {
    if (auto v = co_await onePage(o)) ms.push_back(*v);
    co_await sleepSeconds(o.pageGapSeconds);  // ready streams refill, as between a user's pages
  }
  result(o, "page_far_ms", fmt(percentile(ms, 0.5), 1));
  result(o, "page_far_ok", std::to_string(ms.size()) + "/" + std::to_string(o.pageCount));
}

// One byte there and back on a stream that is already open: what a new
// stream would cost if the tunnel kept streams set up in advance.
asio::awaitable<void> openRtt(const Options& o) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await openStream(o, 0, s)) {
    result(o, "rtt_error", "stream setup failed");
    co_return;
  }
  char b = kEcho;
  std::vector<double> ms;
  for (int i = 0; i < o.latencyCount + 1; ++i) {
    auto t0 = Clock::now();
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&b, 1), use_tuple); ec) break;
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&b, 1), use_tuple); ec) break;
    if (i > 0) ms.push_back(seconds(Clock::now() - t0) * 1e3);  // the first one selects echo mode
  }
  result(o, "rtt_open_median_ms", fmt(percentile(ms, 0.5), 3));
}

// ---- a page's fetch beside a busy download ---------------------------------

// One new stream that downloads 64 KiB and closes: connect to the last byte.
asio::awaitable<std::optional<double>> oneFetch(const Options& o) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto t0 = Clock::now();
  if (!co_await openStream(o, 0, s)) co_return std::nullopt;
  char mode = kDownload;
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&mode, 1), use_tuple); ec) co_return std::nullopt;
  std::vector<unsigned char> buf(64 * 1024);
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), use_tuple); ec) co_return std::nullopt;
  co_return seconds(Clock::now() - t0) * 1e3;
}

// With one download running flat out (at the host's limit, if it has one),
// new 64 KiB fetches one after another: how long each takes.
asio::awaitable<void> fetchBesideBulk(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<BulkState>();
  auto s = std::make_shared<tcp::socket>(ex);
  if (!co_await openStream(o, 0, *s)) {
    result(o, "fetch64_error", "stream setup failed");
    co_return;
  }
  st->socks.push_back(s);
  st->counted.assign(1, 0);
  ++st->running;
  asio::co_spawn(ex, downloadStream(st, 0), asio::detached);
  co_await sleepSeconds(1.0);
  std::vector<double> ms;
  int failed = 0;
  const int count = std::min(o.latencyCount, 30);
  for (int i = 0; i < count; ++i) {
    if (auto v = co_await oneFetch(o)) ms.push_back(*v);
    else ++failed;
  }
  s->close();
  while (st->running > 0) co_await sleepSeconds(0.01);
  result(o, "fetch64_median_ms", fmt(percentile(ms, 0.5), 1));
  result(o, "fetch64_max_ms", fmt(ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), 1));
  result(o, "fetch64_ok", std::to_string(ms.size()) + "/" + std::to_string(count));
}

// ---- many concurrent streams -----------------------------------------------

struct ConcState {
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::vector<bool> ok;
  size_t next = 0;
  int busy = 0;
};

// Sends the payload and reads it back in full.
asio::awaitable<bool> echoPayload(tcp::socket& s, size_t bytes, bool withMode) {
  auto out = std::make_shared<std::vector<unsigned char>>(bytes + (withMode ? 1 : 0), 'z');
  if (withMode) (*out)[0] = static_cast<unsigned char>(kEcho);
  auto wrote = std::make_shared<int>(0);  // 0 pending, 1 done, -1 failed
  // Write and read at once: the payload exceeds what some paths buffer.
  asio::co_spawn(
      s.get_executor(),
      [&s, out, wrote]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(*out), use_tuple);
        *wrote = ec ? -1 : 1;
      },
      asio::detached);
  std::vector<unsigned char> in(out->size());
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), use_tuple);
  if (ec) s.close();  // ends a write still pending
  while (*wrote == 0) co_await sleepSeconds(0.001);
  co_return !ec && *wrote == 1 && in == *out;
}

asio::awaitable<void> openWorker(const Options& o, std::shared_ptr<ConcState> st) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    size_t i = st->next++;
    if (i >= st->socks.size()) break;
    auto s = std::make_unique<tcp::socket>(ex);
    st->ok[i] = co_await openStream(o, i, *s) && co_await echoPayload(*s, o.concBytes, true);
    st->socks[i] = std::move(s);
  }
  --st->busy;
}

asio::awaitable<void> exchangeAll(const Options& o, std::shared_ptr<ConcState> st, size_t i) {
  st->ok[i] = co_await echoPayload(*st->socks[i], o.concBytes, false);
  --st->busy;
}

asio::awaitable<void> concurrent(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<ProcSample> base;
  for (auto& p : o.procs) base.push_back(sample(p));
  auto st = std::make_shared<ConcState>();
  st->socks.resize(o.concStreams);
  st->ok.assign(o.concStreams, false);
  auto t0 = Clock::now();
  // Streams open a few at a time, as applications do, and stay open.
  for (int w = 0; w < o.concSetup; ++w) {
    ++st->busy;
    asio::co_spawn(ex, openWorker(o, st), asio::detached);
  }
  while (st->busy > 0) co_await sleepSeconds(0.005);
  auto opened = std::count(st->ok.begin(), st->ok.end(), true);
  // Then every open stream carries its payload at the same time.
  for (size_t i = 0; i < st->socks.size(); ++i) {
    if (!st->ok[i]) continue;
    ++st->busy;
    asio::co_spawn(ex, exchangeAll(o, st, i), asio::detached);
  }
  while (st->busy > 0) co_await sleepSeconds(0.005);
  double total = seconds(Clock::now() - t0);
  auto done = std::count(st->ok.begin(), st->ok.end(), true);
  std::ostringstream rss;
  for (size_t k = 0; k < o.procs.size(); ++k) {
    auto now = sample(o.procs[k]);
    double per = done > 0 ? (now.rssKiB - base[k].rssKiB) / static_cast<double>(done) : 0;
    rss << (k ? " " : "") << o.procs[k].name << "=" << fmt(per, 1);
  }
  for (auto& s : st->socks)
    if (s) s->close();
  result(o, "conc_ok", std::to_string(done) + "/" + std::to_string(o.concStreams) + " (opened " +
                           std::to_string(opened) + ")");
  result(o, "conc_total_s", fmt(total, 2));
  if (!o.procs.empty()) result(o, "conc_rss_KiB_per_stream", rss.str());
}

// Runs one test on a fresh loop, bounded in time.
template <class F>
void runTest(const Options& o, const std::string& name, double limitSeconds, F&& make) {
  if (!runBounded(limitSeconds, std::forward<F>(make))) result(o, name + "_error", "timed out");
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--path") o.path = v;
    else if (a == "--entry") {
      std::istringstream in(v);
      std::string one;
      while (std::getline(in, one, ',')) {
        auto ep = parseEndpoint(one);
        if (!ep) return false;
        o.entries.push_back(*ep);
      }
    } else if (a == "--socks-dest") {
      o.socksDest = parseEndpoint(v);
      if (!o.socksDest) return false;
    } else if (a == "--proc") {
      WatchedProcess p;
      if (!parseWatched(v, p)) return false;
      o.procs.push_back(p);
    } else if (a == "--tests") {
      o.tests.clear();
      std::istringstream in(v);
      std::string one;
      while (std::getline(in, one, ',')) o.tests.insert(one);
    } else if (a == "--seconds") o.seconds = std::stod(v);
    else if (a == "--latency-count") o.latencyCount = std::stoi(v);
    else if (a == "--latency-gap-ms") o.latencyGapSeconds = std::stod(v) / 1000;
    else if (a == "--conc") o.concStreams = std::stoi(v);
    else if (a == "--conc-setup") o.concSetup = std::max(1, std::stoi(v));
    else if (a == "--lat-metric") o.latMetric = v;
    else if (a == "--page-count") o.pageCount = std::stoi(v);
    else if (a == "--page-gap-ms") o.pageGapSeconds = std::stod(v) / 1000;
    else if (a == "--trace") o.trace = v == "1";
    else return false;
  }
  return !o.entries.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr, "usage: dp_load --path NAME --entry HOST:PORT[,...] [--socks-dest HOST:PORT] "
                         "[--proc name=pid[+]]... [--tests ...] [--seconds S] [--latency-count N] "
                         "[--conc N] [--conc-setup K]\n");
    return 2;
  }
  double bulkLimit = o.seconds + o.warmSeconds + 20;
  if (o.tests.count("bulk1")) runTest(o, "bulk1_down", bulkLimit, [&] { return bulk(o, "bulk1_down", false, 1); });
  if (o.tests.count("bulk8"))
    runTest(o, "bulk8_down", bulkLimit, [&] { return bulk(o, "bulk8_down", false, o.parallel); });
  if (o.tests.count("up1")) runTest(o, "bulk1_up", bulkLimit, [&] { return bulk(o, "bulk1_up", true, 1); });
  if (o.tests.count("latency")) runTest(o, "lat", 60, [&] { return latency(o); });
  if (o.tests.count("rtt")) runTest(o, "rtt", 30, [&] { return openRtt(o); });
  if (o.tests.count("conc")) runTest(o, "conc", 90, [&] { return concurrent(o); });
  if (o.tests.count("page")) runTest(o, "page", 120, [&] { return page(o); });
  if (o.tests.count("fetch64")) runTest(o, "fetch64", 90, [&] { return fetchBesideBulk(o); });
}
