// The speed limit's budget on a clock the test moves: minutes of traffic of
// any number of streams run in no time, so rate and fairness are measured
// exactly rather than against a loaded machine's timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "tunnel/shared_budget.hpp"

namespace veloway::tunnel {
namespace {

using namespace std::chrono_literals;
using TimePoint = BudgetClock::TimePoint;

class FakeClock final : public BudgetClock {
 public:
  TimePoint now() override { return now_; }
  void wakeAt(TimePoint t, std::function<void()> fn) override {
    wakeAt_ = t;
    wake_ = std::move(fn);
  }
  void cancelWake() override { wake_ = nullptr; }

  // Moves to the pending wake and runs it; false when none is pending.
  bool fire() {
    if (!wake_) return false;
    auto fn = std::move(wake_);
    wake_ = nullptr;
    now_ = std::max(now_, wakeAt_);
    fn();
    return true;
  }
  TimePoint now_{std::chrono::seconds(1000)};

 private:
  TimePoint wakeAt_{};
  std::function<void()> wake_;
};

// Streams that read whatever they are granted at once, as a copy loop
// whose peer always has bytes ready; a stream with a need stops when it has
// had it.
class Traffic {
 public:
  explicit Traffic(uint64_t rate) {
    auto c = std::make_unique<FakeClock>();
    clock_ = c.get();
    budget_ = std::make_unique<SharedBudget>(std::move(c));
    budget_->setRate(rate);
  }

  // A stream that wants `need` bytes (unbounded by default), reading up to
  // `readSize` at a time.
  int add(uint64_t need = std::numeric_limits<uint64_t>::max(), std::size_t readSize = 256 * 1024) {
    streams_.push_back({need, readSize, 0, clock_->now_, std::nullopt});
    const int i = static_cast<int>(streams_.size()) - 1;
    ask(i);
    drain();
    return i;
  }

  // Runs the traffic for d of simulated time.
  void run(std::chrono::steady_clock::duration d) {
    const TimePoint end = clock_->now_ + d;
    while (clock_->now_ < end) {
      if (!clock_->fire()) break;
      drain();
    }
    clock_->now_ = std::max(clock_->now_, end);
  }

  uint64_t got(int i) const { return streams_[i].got; }
  std::optional<std::chrono::steady_clock::duration> took(int i) const { return streams_[i].took; }
  uint64_t total() const {
    uint64_t t = 0;
    for (const auto& s : streams_) t += s.got;
    return t;
  }
  SharedBudget& budget() { return *budget_; }
  int waiting() const { return waiting_; }

 private:
  struct Stream {
    uint64_t need;
    std::size_t readSize;
    uint64_t got;
    TimePoint started;
    std::optional<std::chrono::steady_clock::duration> took;
  };

  // Asks until the budget makes the stream wait.
  void ask(int i) {
    for (;;) {
      Stream& s = streams_[i];
      if (s.got >= s.need) return;
      SharedBudget::Ticket ticket = 0;
      const std::size_t g = budget_->take(s.readSize, ticket, [this, i](std::size_t n) {
        --waiting_;
        granted_.push_back({i, n});
      });
      if (g == 0) {
        ++waiting_;
        return;
      }
      use(i, g);
    }
  }

  void use(int i, std::size_t g) {
    Stream& s = streams_[i];
    const uint64_t used = std::min<uint64_t>(g, s.need - s.got);
    s.got += used;
    if (s.got >= s.need && !s.took) s.took = clock_->now_ - s.started;
    budget_->giveBack(g - used);
  }

  void drain() {
    while (!granted_.empty()) {
      auto [i, n] = granted_.front();
      granted_.pop_front();
      if (n == 0) continue;
      use(i, n);
      ask(i);
    }
  }

  FakeClock* clock_;
  std::unique_ptr<SharedBudget> budget_;
  std::vector<Stream> streams_;
  std::deque<std::pair<int, std::size_t>> granted_;
  int waiting_ = 0;
};

// limits x stream counts: over 10 s the streams together get the limit
// (within the saved-up burst), and each about an equal share.
TEST(SharedBudget, RateAndFairShareAcrossStreams) {
  const uint64_t limits[] = {64 * 1024, 1'000'000, 5'000'000, 20'000'000, 1'000'000'000};
  const int counts[] = {1, 2, 8, 64};
  for (uint64_t limit : limits) {
    for (int n : counts) {
      SCOPED_TRACE("limit " + std::to_string(limit) + " B/s, " + std::to_string(n) + " streams");
      Traffic traffic(limit);
      for (int i = 0; i < n; ++i) traffic.add();
      traffic.run(10s);
      const double rate = static_cast<double>(traffic.total()) / 10.0;
      EXPECT_NEAR(rate, static_cast<double>(limit), static_cast<double>(limit) * 0.02);
      // Equal within 10%, or within the one quantum a turn gives where a
      // share is that small.
      const double share = static_cast<double>(traffic.total()) / n;
      const double slack = std::max(share * 0.1, static_cast<double>(SharedBudget::kQuantum));
      for (int i = 0; i < n; ++i) EXPECT_NEAR(static_cast<double>(traffic.got(i)), share, slack) << "stream " << i;
    }
  }
}

// A page's fetch next to busy downloads gets its turn beside each of them:
// 64 KiB take four turns of a quantum, each after one quantum of every busy
// stream, so next to one download at 5 MB/s it is done well within 0.5 s,
// and next to many it gets an equal share.
TEST(SharedBudget, FetchBesideBusyStreamsIsServedInTurn) {
  const int busyCounts[] = {1, 8, 64};
  for (int busy : busyCounts) {
    SCOPED_TRACE(std::to_string(busy) + " busy streams");
    Traffic traffic(5'000'000);
    for (int i = 0; i < busy; ++i) traffic.add();
    traffic.run(5s);
    const int fetch = traffic.add(64 * 1024);
    traffic.run(5s);
    ASSERT_TRUE(traffic.took(fetch).has_value());
    const double took = std::chrono::duration<double>(*traffic.took(fetch)).count();
    EXPECT_LE(took, 5.0 * (busy + 1) * SharedBudget::kQuantum / 5e6);
    if (busy == 1) EXPECT_LT(took, 0.5);
  }
}

TEST(SharedBudget, UnlimitedGrantsEverythingAtOnce) {
  Traffic traffic(0);
  SharedBudget::Ticket ticket = 0;
  EXPECT_EQ(traffic.budget().take(1 << 20, ticket, [](std::size_t) { FAIL() << "no wait without a limit"; }), 1u << 20);
  EXPECT_FALSE(traffic.budget().limited());
}

TEST(SharedBudget, LiftingTheLimitReleasesWaitersWithWhatTheyAsked) {
  Traffic traffic(64 * 1024);
  const int a = traffic.add(), b = traffic.add();
  traffic.run(1s);
  ASSERT_EQ(traffic.waiting(), 2);
  const uint64_t before = traffic.got(a) + traffic.got(b);
  std::vector<std::size_t> grants;
  SharedBudget::Ticket t = 0;
  ASSERT_EQ(traffic.budget().take(1000, t, [&](std::size_t n) { grants.push_back(n); }), 0u);
  traffic.budget().setRate(0);
  EXPECT_EQ(grants, std::vector<std::size_t>{1000});
  EXPECT_FALSE(traffic.budget().limited());
  (void)before;
}

TEST(SharedBudget, ChangingTheLimitAppliesFromThenOn) {
  Traffic traffic(1'000'000);
  traffic.add();
  traffic.run(5s);
  const uint64_t first = traffic.total();
  traffic.budget().setRate(4'000'000);
  traffic.run(5s);
  const double later = static_cast<double>(traffic.total() - first) / 5.0;
  EXPECT_NEAR(static_cast<double>(first) / 5.0, 1e6, 1e6 * 0.03);
  EXPECT_NEAR(later, 4e6, 4e6 * 0.03);
}

TEST(SharedBudget, CancelAndCloseEndWaitsWithNothing) {
  Traffic traffic(64 * 1024);
  traffic.add();
  traffic.run(1s);
  std::map<char, std::vector<std::size_t>> grants;
  SharedBudget::Ticket x = 0, y = 0;
  ASSERT_EQ(traffic.budget().take(100, x, [&](std::size_t n) { grants['x'].push_back(n); }), 0u);
  ASSERT_EQ(traffic.budget().take(100, y, [&](std::size_t n) { grants['y'].push_back(n); }), 0u);
  traffic.budget().cancel(x);
  traffic.budget().cancel(x);  // a second cancel finds nothing
  EXPECT_EQ(grants['x'], std::vector<std::size_t>{0});
  traffic.budget().close();
  EXPECT_EQ(grants['y'], std::vector<std::size_t>{0});
  EXPECT_FALSE(traffic.budget().limited());
  SharedBudget::Ticket z = 0;
  EXPECT_EQ(traffic.budget().take(100, z, [](std::size_t) {}), 100u);
}

// Bytes read before the stream could ask (its first read) are paid for by
// what comes after: the rate holds however many streams open.
TEST(SharedBudget, ChargedBytesCountAgainstTheRate) {
  Traffic traffic(1'000'000);
  traffic.add();
  traffic.run(1s);
  const uint64_t before = traffic.total();
  for (int i = 0; i < 100; ++i) traffic.budget().charge(2048);
  traffic.run(10s);
  const double rate = static_cast<double>(traffic.total() - before + 100 * 2048) / 10.0;
  EXPECT_NEAR(rate, 1e6, 1e6 * 0.03);
}

}  // namespace
}  // namespace veloway::tunnel
