#include "server/http_session.hpp"

#include <boost/beast/http.hpp>
#include <ctime>

#include "server/request.hpp"
#include "server/room_api.hpp"
#include "server/ws_handlers.hpp"

namespace veloway::server {

namespace http = beast::http;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// The most a connection buffers: the header section plus room for the
// framing of a chunked body. A chunk-size line, chunk extensions or a
// trailer section longer than that ends the connection.
constexpr size_t kReadBufferLimit = kHeaderLimit + 8 * 1024;
// What is read and thrown away of a body the handler did not want, to keep
// the connection usable; past this the connection is closed after the answer.
constexpr size_t kDiscardLimit = 256 * 1024;

// Lets shutdown, and the accept loop when descriptors run out, cut the
// socket while the connection is still plain HTTP.
class SocketHandle final : public Abortable {
 public:
  SocketHandle(tcp::socket& s, Executor ex) : sock_(&s), ex_(std::move(ex)) {}
  void abort() override {
    asio::post(ex_, [this, self = keep_.lock()] {
      if (self && sock_) {
        boost::system::error_code ec;
        sock_->close(ec);
      }
    });
  }
  void detach() { sock_ = nullptr; }  // on the executor
  std::weak_ptr<SocketHandle> keep_;

 private:
  tcp::socket* sock_;
  Executor ex_;
};

// Closes the socket when the time set last runs out. Setting a new time or
// stopping makes every earlier one harmless, even one whose timer has
// already fired and whose handler is still queued.
class Deadline {
 public:
  Deadline(const Executor& ex, tcp::socket& sock) : timer_(ex), state_(std::make_shared<State>(State{0, &sock})) {}
  ~Deadline() { state_->sock = nullptr; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(std::chrono::milliseconds d) {
    const unsigned gen = ++state_->gen;
    timer_.expires_after(d);
    timer_.async_wait([st = state_, gen](boost::system::error_code ec) {
      if (ec || gen != st->gen || st->sock == nullptr) return;
      boost::system::error_code ignored;
      st->sock->close(ignored);
    });
  }
  void stop() {
    ++state_->gen;
    timer_.cancel();
  }

 private:
  struct State {
    unsigned gen;
    tcp::socket* sock;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

enum class BodyRead {
  whole,
  tooLong,  // the first `keep` bytes are there, the rest was not read
  broken,   // a read error, a malformed body or one past the buffer limit
};

// Reads what is left of the body: keeps the first `keep` bytes, discards
// the rest up to kDiscardLimit.
asio::awaitable<BodyRead> readBody(tcp::socket& sock, beast::flat_buffer& buf,
                                   http::request_parser<http::empty_body>& hp, size_t keep, std::string* kept) {
  if (hp.is_done()) co_return BodyRead::whole;
  http::request_parser<http::buffer_body> p(std::move(hp));
  size_t total = 0;
  char chunk[4096];
  while (!p.is_done()) {
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    boost::system::error_code ec;
    co_await http::async_read(sock, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != http::error::need_buffer) co_return BodyRead::broken;
    size_t n = sizeof chunk - p.get().body().size;
    if (kept != nullptr && kept->size() < keep) kept->append(chunk, std::min(n, keep - kept->size()));
    total += n;
    if (total > keep + kDiscardLimit) co_return BodyRead::tooLong;
  }
  co_return BodyRead::whole;
}

bool isRoomPost(std::string_view path) {
  return path == "/api/v1/rooms/create" || path == "/api/v1/rooms/join" || path == "/api/v1/rooms/approve" ||
         path == "/api/v1/rooms/leave";
}

Reply roomPost(Hub& hub, std::string_view path, const roomReq& rr, const Request& req) {
  if (path == "/api/v1/rooms/create") return handleCreate(hub, rr);
  if (path == "/api/v1/rooms/join") return handleJoin(hub, rr);
  if (path == "/api/v1/rooms/approve") return handleApprove(hub, rr, bearer(req));
  return handleLeave(hub, rr, bearer(req));
}

WsHandler wsHandler(std::string_view path) {
  if (path == "/ws") return &handleHints;
  if (path == "/ws/relay/provider") return &handleProvider;
  if (path == "/ws/relay/connect") return &handleConnect;
  if (path == "/ws/relay/accept") return &handleAccept;
  return nullptr;
}

asio::awaitable<bool> writeReply(tcp::socket& sock, const Reply& r, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::date, httpDate());
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keepAlive);
  if (head) {
    res.content_length(r.body.size());
  } else {
    res.body() = r.body;
    res.prepare_payload();
  }
  boost::system::error_code ec;
  co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<void> serveConnection(ServerState& st, tcp::socket sock) {
  st.registry.sessionStarted();
  struct Ended {
    Registry& r;
    ~Ended() { r.sessionEnded(); }
  } ended{st.registry};

  const Executor ex = co_await asio::this_coro::executor;
  auto handle = std::make_shared<SocketHandle>(sock, ex);
  handle->keep_ = handle;
  st.registry.add(handle);
  struct Unregister {
    Registry& r;
    std::shared_ptr<SocketHandle> h;
    ~Unregister() {
      h->detach();
      r.remove(h.get());
    }
  } unregister{st.registry, handle};

  // The first request's time runs from the accept; a later one's from its
  // first byte, and between requests the idle limit applies.
  Deadline deadline(ex, sock);
  deadline.set(st.timing.requestTimeout);
  beast::flat_buffer buf(kReadBufferLimit);
  bool first = true;
  for (;;) {
    st.registry.waiting(handle);
    if (!first) {
      if (buf.size() == 0) {
        deadline.set(st.timing.idleTimeout);
        boost::system::error_code ec;
        co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || st.registry.draining()) break;
      }
      deadline.set(st.timing.requestTimeout);
    }
    first = false;
    // Counted from here until the answer is written or the socket upgraded,
    // so a graceful shutdown waits for requests in progress.
    struct InRequest {
      Registry* r;
      void end() {
        if (r != nullptr) r->requestEnded();
        r = nullptr;
      }
      ~InRequest() { end(); }
    } inRequest{&st.registry};
    st.registry.requestStarted();
    http::request_parser<http::empty_body> hp;
    hp.header_limit(kHeaderLimit);
    hp.body_limit(boost::none);
    boost::system::error_code ec;
    co_await http::async_read_header(sock, buf, hp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A peer that left or was cut at the time limit gets no answer; a
      // malformed request does.
      if (ec == http::error::header_limit) {
        co_await writeReply(sock, plainError(431, "431 Request Header Fields Too Large"), 11, false, false);
      } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message && sock.is_open()) {
        co_await writeReply(sock, plainError(400, "400 Bad Request"), 11, false, false);
      }
      break;
    }

    // A copy: reading the body moves the parser's message away.
    const Request req = hp.get();
    const bool head = req.method() == http::verb::head;
    bool bodyRead = hp.is_done();
    bool keepAlive = req.keep_alive();
    std::optional<Reply> reply;
    auto target = parseTarget(req.target());
    if (!target) {
      reply = plainError(400, "400 Bad Request");
      keepAlive = false;
    } else if (isRoomPost(target->path)) {
      if (req.method() != http::verb::post) {
        reply = methodNotAllowed();
      } else {
        if (beast::iequals(req[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, req.version()};
          co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
        }
        std::string body;
        const BodyRead got = co_await readBody(sock, buf, hp, kMaxRoomBody, &body);
        bodyRead = true;  // the parser has moved on either way
        if (got != BodyRead::whole) keepAlive = false;
        // A body cut short by an error is no request to act on.
        Result<roomReq> rr = got == BodyRead::broken ? Result<roomReq>(fail("body")) : decodeRoomReq(body);
        reply = rr ? roomPost(st.hub, target->path, *rr, req) : invalidRequest();
      }
    } else if (target->path == "/health") {
      reply = handleHealth(st.hub);
    } else if (target->path == "/api/v1/rooms/status") {
      reply = handleStatus(st.hub, queryValue(target->rawQuery, "key"), bearer(req));
    } else if (auto ws = wsHandler(target->path)) {
      // The handler bounds its own handshake and keeps the socket if it
      // upgrades; a refusal comes back to be answered here.
      deadline.stop();
      st.registry.working(handle.get());
      inRequest.end();  // long-lived once upgraded; shutdown does not wait for it
      reply = co_await ws(st, req, *target, sock);
      if (!reply) break;
      st.registry.waiting(handle);
      deadline.set(st.timing.requestTimeout);
    } else {
      reply = plainError(404, "404 page not found");
    }

    if (!bodyRead && keepAlive) {
      if (co_await readBody(sock, buf, hp, 0, nullptr) != BodyRead::whole) keepAlive = false;
    }
    if (st.registry.draining()) keepAlive = false;
    if (!co_await writeReply(sock, *reply, req.version(), keepAlive, head)) break;
    if (!keepAlive) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
  }
}

}  // namespace veloway::server
