// A process that has not logged through a located call yet has no writer: Log writes nothing.
#include <gtest/gtest.h>

#include "warden/daylog/daylog.h"

using namespace kivo::daylog;

TEST(NoWriter, LogNeedsAnExistingWriter) {
  ASSERT_EQ(Instance(), nullptr);
  EXPECT_FALSE(Log("nothing %d", 1));
  EXPECT_EQ(Instance(), nullptr);
  EXPECT_TRUE(EnsureFileLogger());
  EXPECT_TRUE(EnsureFileLogger());
  EXPECT_TRUE(Log("now %d", 2));
}
