/*
 * Runs real system commands through runProgram and checks both sides of its result: the captured
 * output on success, or an error whose message tells a failed start from a bad exit status.
 */
#include <gtest/gtest.h>

#include "device/run_program.hpp"

namespace veloway::device {
namespace {

TEST(RunProgram, CollectsStandardOutputOfASuccessfulRun) {
  auto out = runProgram({"echo", "Camera:", "two words"});
  ASSERT_TRUE(out) << out.error().message();
  // Arguments arrive as they are: no shell splits or expands them.
  EXPECT_EQ(*out, "Camera: two words\n");

  auto literal = runProgram({"echo", "$HOME;", "*"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "$HOME; *\n");
}

TEST(RunProgram, FailsWhenMissingOrUnsuccessful) {
  auto missing = runProgram({"veloway-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "run veloway-no-such-program: No such file or directory");

  auto failed = runProgram({"false"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "false: exit status 1");

  EXPECT_FALSE(runProgram({}));
}

TEST(RunProgram, KeepsOnlyTheCapButLetsTheProgramFinish) {
  // The program writes 3000000 bytes but only 4096 are kept. The rest must still be read, or head
  // would block on a full pipe or fail writing to a closed one.
  auto out = runProgram({"head", "-c", "3000000", "/dev/zero"}, 4096);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 4096u);
}

}  // namespace
}  // namespace veloway::device
