#include "relaycore/myutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

namespace kivo::relay {
namespace {

// 1970-01-01 as a date-time value, plus a time of day in milliseconds.
TDateTime Epoch(double ms) { return 25569.0 + ms / 86400000.0; }

TEST(DateTimeToUnixSeconds, RoundsToNearestSecond) {
  struct Case {
    double ms;
    std::int64_t seconds;
  } cases[] = {{0, 0}, {400, 0}, {600, 1}, {59999.4, 60}, {86400000.0, 86400}};
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToUnixSeconds(Epoch(c.ms)), c.seconds) << c.ms << " ms";
  }
}

TEST(DateTimeToUnixSeconds, HalfwayGoesToEvenNeighbour) {
  // k/256 of a day is exact in binary and is k * 337.5 s: true half-way values.
  EXPECT_EQ(DateTimeToUnixSeconds(25569.0 + 1.0 / 256.0), 338);   // 337.5
  EXPECT_EQ(DateTimeToUnixSeconds(25569.0 + 3.0 / 256.0), 1012);  // 1012.5
  EXPECT_EQ(DateTimeToUnixSeconds(25569.0 - 1.0 / 256.0), -338);  // -337.5
}

TEST(DateTimeToUnixSeconds, DatesBeyond2038DoNotFit32Bits) {
  // 2038-01-19 03:14:08 is day 24855 after 1970-01-01 plus 11648 s.
  const TDateTime moment = 25569.0 + 24855.0 + 11648.0 / 86400.0;
  const std::int64_t seconds = DateTimeToUnixSeconds(moment);
  EXPECT_EQ(seconds, 2147483648LL);
  EXPECT_GT(seconds, static_cast<std::int64_t>(INT32_MAX));
}

TEST(NowLocal, CountsLocalWallClockSeconds) {
  // The service stores local wall-clock seconds: now in UTC plus the zone's offset.
  const std::time_t before = std::time(nullptr);
  const std::int64_t local = DateTimeToUnixSeconds(NowLocal());
  const std::time_t after = std::time(nullptr);
  std::tm tm{};
  localtime_r(&before, &tm);
  EXPECT_GE(local, static_cast<std::int64_t>(before) + tm.tm_gmtoff - 1);
  EXPECT_LE(local, static_cast<std::int64_t>(after) + tm.tm_gmtoff + 1);
}

TEST(SendResultText, TextPerCode) {
  struct Case {
    std::int32_t code;
    std::u16string text;
  } cases[] = {
      {0, u"发送成功"},
      {1, u"发送失败！短信网关未连接，请联系管理员"},
      {2, u"发送失败！余额不足，请联系管理员"},
      {3, u"发送失败！向短信网关发送数据异常，请联系管理员"},
      {4, u"发送失败！发送超时，请联系管理员"},
      {5, u"发送失败！未知错误码，请联系管理员"},
      {-1, u"发送失败！未知错误码，请联系管理员"},
      {INT32_MIN, u"发送失败！未知错误码，请联系管理员"},
  };
  for (const auto& c : cases) EXPECT_EQ(SendResultText(c.code), c.text) << c.code;
  // The exclamation mark and commas are the full-width forms.
  EXPECT_NE(SendResultText(1).find(u'\uFF01'), std::u16string::npos);
  EXPECT_NE(SendResultText(1).find(u'\uFF0C'), std::u16string::npos);
}

TEST(NewGuidText, BracedUpperCaseAndFresh) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::u16string id = NewGuidText();
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), u'{');
    EXPECT_EQ(id.back(), u'}');
    for (std::size_t pos : {9u, 14u, 19u, 24u}) EXPECT_EQ(id[pos], u'-') << pos;
    for (std::size_t i2 = 1; i2 < 37; ++i2) {
      if (i2 == 9 || i2 == 14 || i2 == 19 || i2 == 24) continue;
      const char16_t c = id[i2];
      EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << static_cast<int>(c);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kivo::relay
