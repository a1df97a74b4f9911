/*
 * Plays a fixed script of HTTP behaviours to whoever connects. For each request the connection
 * handler reads it, records it, and performs the step picked by the overall request count, so the
 * script position is shared by all connections. Recording comes before performing, so a test can
 * see a request whose step never answers.
 */
#include "scripted_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace veloway::signaling::testing {

namespace asio = boost::asio;

struct ScriptedRelay::Shared {
  std::vector<Step> steps;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<SeenRequest> seen;

  Step record(SeenRequest r) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(r));
    cv.notify_all();
    // The count already includes this request: with 3 steps, request 1 gets index 0 and request 5
    // gets min(5, 3) - 1 = 2. The script needs at least one step.
    return steps[std::min(seen.size(), steps.size()) - 1];
  }
};

namespace {

// Returns true only when the connection can carry another request.
asio::awaitable<bool> perform(tcp::socket& sock, const Step& step) {
  switch (step.act) {
    case Act::Answer:
      co_await writeAnswer(sock, step.status, step.body,
                           step.status == 200 ? "application/json" : "text/plain; charset=utf-8");
      co_return true;
    case Act::Reset:
      resetConnection(sock);
      co_return false;
    case Act::CloseQuietly:
      sock.close();
      co_return false;
    case Act::CutBody:
      // Sends 6 body bytes of the promised 400, so the close lands mid-body.
      co_await writeRaw(sock, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"id\":");
      sock.close();
      co_return false;
    case Act::Hang:
      co_await holdOpen(sock);
      co_return false;
    case Act::EndlessBody: {
      co_await writeRaw(sock, "HTTP/1.1 " + std::to_string(step.status) +
                                  " Whatever\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Chunk sizes are hexadecimal: 1000 means the 4096 bytes that follow. No zero-size chunk is
      // sent, so only a failed write ends the loop.
      const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
      for (;;) {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
    }
  }
  co_return false;
}

}  // namespace

ScriptedRelay::ScriptedRelay(std::vector<Step> steps) : shared_(std::make_shared<Shared>()) {
  shared_->steps = std::move(steps);
  // The handler holds its own reference to the shared state, filled before the server exists.
  server_ = std::make_unique<LoopbackServer>(
      [shared = shared_](tcp::socket sock, int) -> asio::awaitable<void> {
        // Keep-alive: a client may send several requests on one connection.
        for (;;) {
          auto req = co_await readRequest(sock);
          if (!req) co_return;
          Step step = shared->record(std::move(*req));
          if (!co_await perform(sock, step)) co_return;
        }
      });
}

std::vector<SeenRequest> ScriptedRelay::requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->seen;
}

bool ScriptedRelay::waitRequests(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  // Counts all requests since the start, so earlier arrivals satisfy it at once.
  return shared_->cv.wait_for(lock, limit, [&] { return static_cast<int>(shared_->seen.size()) >= n; });
}

}  // namespace veloway::signaling::testing
