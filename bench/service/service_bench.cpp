// Session service benchmark, all on loopback in one process: the project's
// relay, microsocks as the host's proxy, a small HTTP server as the exit and
// public-address services, a host and a partner Service.
//
// 1. From ApproveJoin returning to the partner's network view reading
//    "VERIFIED", over several rooms; beside it, in the same run, the pieces
//    it should consist of: one status request to the relay and one exit
//    check through the host's proxy without the tunnel.
// 2. The CPU of the whole process (both services, the relay, their threads)
//    while an approved, verified session sits idle, as a share of one core;
//    beside it the same process with both services and no session.
//
// Usage: service_bench [--rounds N] [--idle-seconds S]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "egress/microsocks.hpp"
#include "egress/socks5.hpp"
#include "network/fake_http_server.hpp"
#include "server/server.hpp"
#include "service/service.hpp"
#include "signaling/client.hpp"

namespace {

using namespace veloway;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class Pred>
bool waitFor(Pred pred, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Stats {
  double median, p90, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

std::string makeDir() {
  std::string tmpl = "/tmp/veloway-service-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string netState(const service::Service& s) {
  auto v = s.GetSession();
  return v ? v->Network.State : "";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  int idleSeconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
  }

  testing::FakeHttpServer internet;
  internet.route("/exit", {200, "203.0.113.7"});
  internet.route("/host-ip", {200, "198.51.100.1"});
  internet.route("/partner-ip", {200, "192.0.2.55"});
  testing::Microsocks proxy;
  auto relay = server::Server::Start();
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().what());
    return 1;
  }
  const std::string hostDir = makeDir(), partnerDir = makeDir();
  (void)config::Save(hostDir, config::Config{"custom", (*relay)->URL()});

  auto options = [&](const std::string& dir, const std::string& ownIP) {
    service::Options o;
    o.ConfigDir = dir;
    o.PublicURL = "";
    o.ExitIPURLs = {internet.url("/exit")};
    o.PublicIPURLs = {internet.url(ownIP)};
    o.StartQuick = service::QuickStarter{};
    o.DetectCamera = [] { return device::CameraInfo{}; };
    return o;
  };
  auto host = service::NewService(options(hostDir, "/host-ip"));
  auto partner = service::NewService(options(partnerDir, "/partner-ip"));

  // 1. Approval to a verified partner.
  std::vector<double> approveToVerified, statusRTT, exitCheck;
  signaling::Client probeClient((*relay)->URL(), [](const std::string&) {});
  egress::SOCKS5Probe direct;
  direct.Timeout = 12s;
  direct.ExitIPURLs = {internet.url("/exit")};
  for (int r = 0; r < rounds; ++r) {
    auto created = host->CreateRoom(proxy.address());
    if (!created) {
      std::fprintf(stderr, "create: %s\n", created.error().what());
      return 1;
    }
    if (auto joined = partner->JoinRoom(created->Invite); !joined) {
      std::fprintf(stderr, "join: %s\n", joined.error().what());
      return 1;
    }
    if (!waitFor([&] { auto v = host->GetSession(); return v && v->Session.state == room::State::PendingApproval; },
                 10s)) {
      std::fprintf(stderr, "no join request\n");
      return 1;
    }
    auto approved = host->ApproveJoin();
    const auto t0 = Clock::now();
    if (!approved || !waitFor([&] { return netState(*partner) == "VERIFIED"; }, 30s)) {
      std::fprintf(stderr, "partner not verified\n");
      return 1;
    }
    approveToVerified.push_back(ms(Clock::now() - t0));

    // The baselines, on the same relay and proxy.
    const auto s0 = Clock::now();
    (void)probeClient.CheckHealth(Context().withTimeout(5s), (*relay)->URL());
    statusRTT.push_back(ms(Clock::now() - s0));
    const auto e0 = Clock::now();
    (void)direct.FetchExitIP(Context().withTimeout(15s), proxy.address());
    exitCheck.push_back(ms(Clock::now() - e0));

    if (r + 1 < rounds) {
      (void)partner->LeaveRoom();
      (void)host->LeaveRoom();
      waitFor([&] { return !host->GetSession() && !partner->GetSession(); }, 10s);
    }
  }
  const Stats a = stats(approveToVerified), s = stats(statusRTT), e = stats(exitCheck);
  std::printf("approve -> partner VERIFIED (%d rooms): median %.1f ms, p90 %.1f ms, max %.1f ms\n", rounds, a.median,
              a.p90, a.max);
  std::printf("  baseline: relay request round trip median %.1f ms; exit check through the proxy (no tunnel) "
              "median %.1f ms; one synchronisation tick 1200 ms\n",
              s.median, e.median);

  // 2. Idle session CPU: the session from the last round stays up.
  const auto idleFor = std::chrono::seconds(idleSeconds);
  const double c0 = cpuSeconds();
  std::this_thread::sleep_for(idleFor);
  const double busy = cpuSeconds() - c0;
  const bool stillVerified = netState(*partner) == "VERIFIED";
  (void)partner->LeaveRoom();
  (void)host->LeaveRoom();
  waitFor([&] { return !host->GetSession() && !partner->GetSession(); }, 10s);
  const double c1 = cpuSeconds();
  std::this_thread::sleep_for(idleFor);
  const double baseline = cpuSeconds() - c1;
  std::printf("idle verified session, whole process over %d s: %.2f%% of one core (%.3f CPU s)%s\n", idleSeconds,
              100.0 * busy / idleSeconds, busy, stillVerified ? "" : " [session was not VERIFIED at the end]");
  std::printf("  baseline: same process, both services without a session: %.2f%% of one core (%.3f CPU s)\n",
              100.0 * baseline / idleSeconds, baseline);

  host.reset();
  partner.reset();
  std::error_code ec;
  std::filesystem::remove_all(hostDir, ec);
  std::filesystem::remove_all(partnerDir, ec);
  return 0;
}
