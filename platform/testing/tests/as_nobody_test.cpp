// The helper that acts as nobody: what the child did comes back as its exit code, and a
// child that throws ends there instead of running the rest of the tests a second time.
#include "platform/testing/as_nobody.h"

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kivo::testing {
namespace {

TEST(AsNobodyTest, TheChildRunsAsNobodyWithTheGivenGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const auto who = [] {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (::getgroups(static_cast<int>(groups.size()), groups.data()) < 0) return 10;
    if (::getuid() != kNobody || ::geteuid() != kNobody || ::getgid() != kNoGroup) return 11;
    std::sort(groups.begin(), groups.end());
    if (groups == std::vector<gid_t>{}) return 1;
    if (groups == std::vector<gid_t>{4242, 4343}) return 2;
    return 12;
  };
  EXPECT_EQ(RunAsNobody(who), 1);
  EXPECT_EQ(RunAsNobody(who, {4343, 4242}), 2);
}

TEST(AsNobodyTest, AChildThatThrowsEndsWithItsOwnCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const pid_t parent = ::getpid();
  EXPECT_EQ(RunAsNobody([]() -> int { throw std::runtime_error("failed"); }), kChildThrew);
  EXPECT_EQ(RunAsNobody([]() -> int { throw 7; }), kChildThrew);
  // Only the test process itself gets here.
  ASSERT_EQ(::getpid(), parent);
}

}  // namespace
}  // namespace kivo::testing
