#include "signaling/http_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace veloway::signaling {

namespace {

// Idle connection caches kept between calls; more parallel calls than this
// simply open connections of their own.
constexpr std::size_t kIdleCaches = 4;
// Bytes read past the kept part of a body before the transfer is cut: an
// ordinary answer finishes (and its connection stays reusable), while a
// relay that sends without end costs no memory and no time.
constexpr std::size_t kDrainSlack = 16 * 1024;
// The longest single wait inside one call; cancellation wakes it earlier.
constexpr std::chrono::milliseconds kMaxPoll{1000};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// libcurl writes sentences with a capital first letter; ours start in
// lower case unless the first word is an abbreviation ("SSL ...").
std::string sentence(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// "Post" / "Get", as in `Post "http://relay/api/v1/rooms/create": ...`.
std::string operationPrefix(const HTTPRequest& req) {
  std::string op = lower(req.method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op + " \"" + req.url + "\"";
}

// Loopback addresses never go through a proxy from the environment: the
// in-application relay listens there, and a proxy could not reach it.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

struct Sink {
  CURL* easy = nullptr;
  std::size_t keepOK = 0;
  std::size_t keepOther = 0;
  std::optional<std::size_t> keep;  // decided by the status, at the first byte
  std::size_t seen = 0;
  bool cut = false;
  std::string body;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * count;
  if (!s->keep) {
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    s->keep = status == 200 ? s->keepOK : s->keepOther;
  }
  if (s->body.size() < *s->keep) s->body.append(data, std::min(len, *s->keep - s->body.size()));
  s->seen += len;
  if (s->seen > *s->keep + kDrainSlack) {
    s->cut = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return len;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error transportError(const std::string& prefix, CURL* easy, CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  TransportFault fault;
  // Nothing came back, or the answer was cut off: the end-of-stream and
  // unexpected-end-of-stream cases of a connection the relay dropped.
  fault.endOfStream = code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE ||
                      ((code == CURLE_RECV_ERROR || code == CURLE_SSL_CONNECT_ERROR) &&
                       containsFold(text, "unexpected eof"));
  bool ioFailure = code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_SSL_CONNECT_ERROR;
  std::string msg = prefix + ": " + sentence(text);
  if (ioFailure && osErr == ECONNRESET && !containsFold(msg, "connection reset")) msg += " (connection reset by peer)";
  return Error::withDetail(msg, fault);
}

}  // namespace

bool isTransientNetErr(const Error& err) {
  if (const TransportFault* f = err.as<TransportFault>(); f != nullptr && f->endOfStream) return true;
  const std::string& msg = err.message();
  return msg.find(": EOF") != std::string::npos || containsFold(msg, "connection reset");
}

struct HTTPTransport::Connections {
  Connections() : multi(curl_multi_init()) {}
  ~Connections() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  CURLM* multi;
};

HTTPTransport::HTTPTransport(std::chrono::milliseconds limit) : limit_(limit) { globalInit(); }

HTTPTransport::~HTTPTransport() = default;

std::unique_ptr<HTTPTransport::Connections> HTTPTransport::takeConnections() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<Connections>();
}

void HTTPTransport::giveBack(std::unique_ptr<Connections> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdleCaches) idle_.push_back(std::move(c));
}

Result<HTTPResponse> HTTPTransport::send(const Context& ctx, const HTTPRequest& req) {
  const std::string prefix = operationPrefix(req);
  if (auto e = ctx.err()) return fail(e->wrap(prefix));

  auto conns = takeConnections();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (conns->multi == nullptr || !easy) return fail(prefix + ": cannot start an HTTP request");

  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.easy = easy.get();
  sink.keepOK = req.keepOK;
  sink.keepOther = req.keepOther;

  curl_slist* raw = nullptr;
  for (const auto& h : req.headers) raw = curl_slist_append(raw, h.c_str());
  raw = curl_slist_append(raw, "Expect:");  // bodies are small: no 100-continue round trip
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  auto timeout = std::min<std::chrono::milliseconds>(
      limit_, std::chrono::ceil<std::chrono::milliseconds>(std::min(ctx.remaining(), Context::Clock::duration(limit_))));
  const std::string noProxy = noProxyList();

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled call must not wait for a name lookup still running on the
  // resolver's thread; that thread finishes and cleans up on its own.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, "X25519:P-256");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  CURLM* multi = conns->multi;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) return fail(prefix + ": cannot start an HTTP request");
  std::optional<CURLcode> result;
  {
    // A cancel wakes the poll below at once instead of at its next timeout.
    auto wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    while (!result) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (result || ctx.done()) break;
      auto wait = std::min<Context::Clock::duration>(ctx.remaining(), kMaxPoll);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      curl_multi_poll(multi, nullptr, 0, std::max(ms, 1), nullptr);
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, e);

  if (!result) {
    giveBack(std::move(conns));
    if (auto err = ctx.err()) return fail(err->wrap(prefix));
    return fail(prefix + ": the HTTP library failed");
  }
  if (*result != CURLE_OK && !(*result == CURLE_WRITE_ERROR && sink.cut)) {
    Error err = (*result == CURLE_OPERATION_TIMEDOUT && ctx.done())
                    ? ctx.err()->wrap(prefix)
                    : transportError(prefix, e, *result, errbuf);
    giveBack(std::move(conns));
    return fail(std::move(err));
  }
  HTTPResponse resp;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(sink.body);
  giveBack(std::move(conns));
  return resp;
}

}  // namespace veloway::signaling
