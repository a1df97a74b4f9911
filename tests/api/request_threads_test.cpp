/*
 * Checks that requests which may block for long cannot take every thread from the quick ones.
 * mayWaitLong sorts requests by method and path; RequestThreads::run takes a slow flag and a job,
 * and returns false when it refuses the job. The second test fills the slow budget with jobs held
 * by one shared future, runs a quick job beside them, then releases them and uses the budget
 * again.
 */
#include "api/request_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace veloway::api {
namespace {

using namespace std::chrono_literals;

TEST(MayWaitLong, OnlyThePolledReadsAndThePageAreQuick) {
  struct Case {
    const char* method;
    const char* path;
    bool slow;
  };
  // The whole path and the method both count: GET /api/session is quick, while POST /api/session
  // and GET /api/sessionx are slow.
  const Case cases[] = {
      {"GET", "/api/session", false},  {"GET", "/api/relay", false},       {"GET", "/", false},
      {"GET", "/app.js", false},       {"GET", "/api/proxy/probe", true},  {"GET", "/api/status", true},
      {"POST", "/api/session", true},  {"POST", "/api/relay", true},       {"POST", "/api/room/create", true},
      {"POST", "/api/relay/check", true}, {"POST", "/api/chrome/launch", true}, {"GET", "/api/sessionx", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayWaitLong(Request{c.method, c.path, ""}), c.slow) << c.method << " " << c.path;
  }
}

// However many slow requests hang, a quick one still gets a thread at once.
TEST(RequestThreads, HangingSlowRequestsLeaveRoomForQuickOnes) {
  RequestThreads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hanging{0};
  size_t started = 0;
  // The refusal at the end of the slow budget ends this loop; the assertion inside stops it if no
  // refusal comes.
  while (threads.run(true, [&, released] {
    ++hanging;
    released.wait();
  })) {
    ++started;
    ASSERT_LE(started, RequestThreads::kMaxInFlight);
  }
  EXPECT_EQ(started, RequestThreads::kMaxSlow);

  std::promise<void> quickRan;
  ASSERT_TRUE(threads.run(false, [&] { quickRan.set_value(); }));
  EXPECT_EQ(quickRan.get_future().wait_for(30s), std::future_status::ready);

  release.set_value();
  // Idle comes first because a started job may not have reached its increment yet; after it the
  // count is final.
  EXPECT_TRUE(threads.waitIdle(30s));
  EXPECT_EQ(hanging, static_cast<int>(RequestThreads::kMaxSlow));
  // Their budget is back.
  std::promise<void> slowRan;
  ASSERT_TRUE(threads.run(true, [&] { slowRan.set_value(); }));
  EXPECT_EQ(slowRan.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(threads.waitIdle(30s));
}

}  // namespace
}  // namespace veloway::api
