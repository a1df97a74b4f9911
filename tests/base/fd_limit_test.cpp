#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/fd_limit.hpp"

namespace {

rlimit current() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim;
}

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  const rlimit was = current();
  // The soft limit may be lowered freely; start from the smallest a process
  // plausibly inherits and from where it already is (nothing to do then).
  for (rlim_t start : {rlim_t{256}, was.rlim_max}) {
    SCOPED_TRACE(start);
    rlimit low = was;
    low.rlim_cur = std::min(start, was.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto st = veloway::raiseDescriptorLimit();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(current().rlim_cur, was.rlim_max);
    EXPECT_EQ(current().rlim_max, was.rlim_max);
  }
  setrlimit(RLIMIT_NOFILE, &was);
}

}  // namespace
