// veloway-devserver as browser tests and black-box tests use it: the
// announced address, the page and the local control API over HTTP, the
// requests it refuses, and its end on SIGTERM.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <optional>
#include <strings.h>
#include <memory>
#include <regex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.hpp"
#include "network/loopback_server.hpp"
#include "relay_program/child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The path is compiled in through a macro that the build must define as a string.
const std::string kProgram = VELOWAY_DEVSERVER_PROGRAM;

// A status of 0 means that no HTTP answer arrived; body then holds curl's error text, so a failed
// expectation can print the cause.
struct Answer {
  long status = 0;
  std::string body;
  std::string contentType;
  std::string cacheControl;
};

// curl may deliver one body in several pieces, hence the append. Returning anything but the number
// of bytes received would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line, status line included. Names are compared without regard to
// case, and the line ending is stripped from the value. Only Cache-Control is picked out here;
// request() asks curl for the content type.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  auto* a = static_cast<Answer*>(out);
  std::string line(data, size * n);
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    if (line.size() < name.size() || strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) return std::nullopt;
    std::string v = line.substr(name.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  };
  if (auto v = value("Cache-Control: ")) a->cacheControl = *v;
  return size * n;
}

// One request; extra headers such as "Host: x" replace curl's own.
Answer request(const std::string& url, const std::string& method, const std::string* body = nullptr,
               const std::vector<std::string>& headers = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  // curl keeps the pointer to this list rather than a copy, so it is freed only after the
  // transfer. Without extra headers it stays null, which curl accepts.
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  Answer a;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 20000L);
  // Keeps curl from using signals for timeouts, which matters because one test calls request()
  // from many threads at once.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // The asterisk turns off proxies for every host, so proxy variables in the environment can't
  // divert these loopback requests.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &a);
  // This replaces only the method word; a body is sent just when the POST fields below are set.
  curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    // curl doesn't copy these bytes, so the caller's string must live until the transfer ends. The
    // explicit size makes an empty string a real body of length 0 and keeps zero bytes intact.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c.get());
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    a.body = curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
  // The pointer belongs to the curl handle, so the text is copied into the answer before the
  // handle is cleaned up.
  if (char* ct = nullptr; curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) a.contentType = ct;
  return a;
}

class Devserver : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/veloway-devserver-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The environment is prepared before a test starts the program, because a process receives its
    // variables at launch. The configuration and temporary files are pointed into the test's own
    // folder.
    setenv("TARNWICK_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    unsetenv("TARNWICK_SERVER_URL");
  }
  void TearDown() override {
    // The child object goes first, before the folder its program was given is deleted. The error
    // code overload keeps a failed removal from throwing out of the teardown.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the server on a free port; the endpoints of the public-address
  // and exit checks point at a closed local port, so nothing leaves the
  // machine and lookups fail at once.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--public-ip-url", "http://127.0.0.1:9/ip",
                                  "--exit-ip-url", "http://127.0.0.1:9/ip", "--probe-port", "9",
                                  "--chrome", "/bin/false"};
    // Extra arguments come last so that they can override a default: the hanging probe test passes
    // a second "--probe-port" and relies on the later one winning.
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<relayprogram::Child>(kProgram, args);
    ASSERT_TRUE(server_->ok());
    auto line = server_->readLine(30s);
    ASSERT_TRUE(line.has_value()) << server_->readAllStderr(1s);
    std::smatch m;
    // regex_match must cover the whole line, so extra text around the address fails too. The match
    // refers into *line, which has to stay alive while m is read.
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << *line;
    // Kept without the scheme because the Host and Origin cases build their headers from it.
    authority_ = "127.0.0.1:" + m[1].str();
    base_ = "http://" + authority_;
  }

  fs::path dir_;
  std::unique_ptr<relayprogram::Child> server_;
  std::string authority_;
  std::string base_;
};

TEST_F(Devserver, ServesThePageAndTheAPI) {
  start();
  Answer page = request(base_ + "/", "GET");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  EXPECT_EQ(request(base_ + "/app.js", "GET").status, 200);
  EXPECT_EQ(request(base_ + "/style.css", "GET").status, 200);

  Answer session = request(base_ + "/api/session", "GET");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.contentType, "application/json");
  EXPECT_EQ(session.cacheControl, "no-store");
  // The exact text is compared, so key order, the explicit nulls and the final newline are all
  // part of what clients see.
  EXPECT_EQ(session.body, "{\"ended\":null,\"session\":null}\n");

  // The path exists for POST only. A GET gets the same 404 as an unknown path, not a 405, and must
  // still be marked as not cacheable.
  Answer wrongMethod = request(base_ + "/api/leave", "GET");
  EXPECT_EQ(wrongMethod.status, 404);
  EXPECT_EQ(wrongMethod.body, "404 page not found\n");
  EXPECT_EQ(wrongMethod.cacheControl, "no-store");

  // The JSON stops after the colon, so parsing fails before any room could be created.
  std::string bad = "{\"proxy\":";
  Answer badBody = request(base_ + "/api/room/create", "POST", &bad);
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.contentType, "text/plain; charset=utf-8");

  std::string empty;
  // Passing a pointer to an empty string, not null, sends a POST with a body of length 0, which
  // this route accepts.
  Answer leave = request(base_ + "/api/leave", "POST", &empty);
  EXPECT_EQ(leave.status, 200);
  EXPECT_EQ(leave.body, "[]\n");
}

TEST_F(Devserver, RefusesOtherHostsAndOrigins) {
  start();
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{}, 200},
      {{"Origin: " + base_}, 200},
      {{"Host: localhost:" + authority_.substr(authority_.find(':') + 1)}, 403},
      {{"Host: evil.example:" + authority_.substr(authority_.find(':') + 1)}, 403},
      {{"Host: 127.0.0.1"}, 403},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: https://" + authority_}, 403},
  };
  for (const auto& c : cases) {
    Answer a = request(base_ + "/api/session", "GET", nullptr, c.headers);
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "(no extra header)" : c.headers[0]);
    // Accepted headers stop here, since with them the routes below would really act, for example
    // by launching the browser.
    if (c.status != 403) continue;
    // Every route that changes something, or tells where the partner's
    // traffic goes, is refused the same way.
    const std::pair<std::string, std::string> routes[] = {
        {"/api/leave", "POST"},         {"/api/limit", "POST"},       {"/api/destinations/block", "POST"},
        {"/api/destinations", "GET"},   {"/api/room/create", "POST"}, {"/api/chrome/launch", "POST"},
    };
    for (const auto& [path, method] : routes) {
      std::string body = "{}";
      EXPECT_EQ(request(base_ + path, method, method == "POST" ? &body : nullptr, c.headers).status, 403)
          << method << " " << path << " with " << c.headers[0];
    }
  }
}

TEST_F(Devserver, EndsOnSigtermWithStatusZero) {
  start();
  // An answered request proves that the server is running and serving before the signal is sent.
  ASSERT_EQ(request(base_ + "/api/session", "GET").status, 200);
  kill(server_->pid(), SIGTERM);
  auto status = server_->waitExit(10s);
  ASSERT_TRUE(status.has_value());
  // WIFEXITED comes first because the exit status has meaning only for a normal exit; death by the
  // signal itself would fail here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Probes of a proxy port that accepts and never answers hang for their whole
// timeout; however many of them run, the session poll is answered meanwhile.
TEST_F(Devserver, HangingProbesLeaveTheSessionPollAlone) {
  // Both counters are changed by the silent server's handlers while the test reads them, hence
  // atomic. They are declared before the server so that they outlive it.
  std::atomic<int> accepted{0}, gaveUp{0};
  veloway::testing::LoopbackServer silent([&](veloway::testing::tcp::socket sock) -> boost::asio::awaitable<void> {
    ++accepted;
    co_await veloway::testing::LoopbackServer::hang(sock);
    ++gaveUp;
  });
  start({"--probe-port", std::to_string(silent.port())});
  constexpr int kProbes = 12;
  std::vector<std::thread> probes;
  // request() blocks until its answer or its 20 second timeout, so each probe needs a thread of
  // its own.
  for (int i = 0; i < kProbes; ++i) probes.emplace_back([&] { request(base_ + "/api/proxy/probe", "GET"); });
  // Every probe has reached the silent port: each one's handler is waiting.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (accepted < kProbes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(accepted, kProbes);
  Answer session = request(base_ + "/api/session", "GET");
  // Read right after the session answer and before the joins, because the probes do give up in the
  // end. Zero here means that all 12 were still hanging when the poll was answered.
  const int finishedBefore = gaveUp;
  EXPECT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(finishedBefore, 0) << "the session poll waited for a probe to give up";
  for (auto& t : probes) t.join();
}

// With every descriptor of the server in use by idle clients, a new client
// is still answered: the server cuts the clients that waited longest instead
// of failing to accept in a loop.
TEST_F(Devserver, AnswersAtTheDescriptorLimit) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a polymorphic object's memory through a pipe of its own;
  // with no descriptor left it reports every object it has not seen yet as
  // invalid, so the server would stop on a false report.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // prlimit sets both the soft and the hard limit to 256 and then becomes the server program, so
  // the arguments of start() are repeated here behind the program path.
  std::vector<std::string> args{"--nofile=256:256", kProgram, "--listen", "127.0.0.1:0", "--public-ip-url",
                                "http://127.0.0.1:9/ip", "--exit-ip-url", "http://127.0.0.1:9/ip", "--probe-port", "9",
                                "--chrome", "/bin/false"};
  server_ = std::make_unique<relayprogram::Child>("/usr/bin/prlimit", args);
  ASSERT_TRUE(server_->ok());
  auto line = server_->readLine(30s);
  ASSERT_TRUE(line.has_value()) << server_->readAllStderr(1s);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << *line;
  const int port = std::stoi(m[1].str());

  std::vector<int> idle;
  // 400 connections exceed the 256 descriptors the server may hold. They send nothing, so each one
  // stays an idle client.
  for (int i = 0; i < 400; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect succeeds once the kernel has queued the connection, even if the server hasn't
    // accepted it yet.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    idle.push_back(fd);
  }
  Answer session = request("http://127.0.0.1:" + m[1].str() + "/api/session", "GET");
  EXPECT_EQ(session.status, 200) << session.body << "\nserver: " << server_->readAllStderr(1s);
  // Closed only after the session request, as closing earlier would hand the server its
  // descriptors back and remove the pressure being tested.
  for (int fd : idle) ::close(fd);
}

TEST_F(Devserver, RefusesToListenBeyondLoopback) {
  // Covers wildcard addresses, an outside address, names (even localhost, which would need a
  // lookup) and an address without a port.
  for (const char* listen : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0", "localhost:0", "example.com:80", "127.0.0.1"}) {
    relayprogram::Child c(kProgram, {"--listen", listen});
    ASSERT_TRUE(c.ok());
    // No line on standard output means that the server never announced an address; the exit check
    // below then requires an orderly failure, not death by a signal.
    EXPECT_FALSE(c.readLine(10s).has_value()) << listen;
    auto status = c.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << listen;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << listen;
  }
}

}  // namespace
