/*
 * Makes random GUID text, converts the current local wall-clock time into a day count since
 * 1899-12-30 with the time of day as the fraction, converts such a value back to seconds since
 * 1970, and maps send-result codes to user-facing text. NowLocal counts days from 1970 with
 * DaysFromCivil and then adds the 25569-day offset, which DateTimeToUnixSeconds subtracts again.
 */
#include "relaycore/myutils.h"

#include <uuid/uuid.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace kivo::relay {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of that year; for 2000-03-01, doy comes out as 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr double kDaysFrom1899To1970 = 25569.0;

}  // namespace

std::u16string NewGuidText() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(38);
  text.push_back(u'{');
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits, 4 dashes and
    // 2 braces make the 38 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back(u'-');
    text.push_back(kHex[id[i] >> 4]);
    text.push_back(kHex[id[i] & 0x0F]);
  }
  text.push_back(u'}');
  return text;
}

TDateTime NowLocal() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  const std::int64_t days =
      DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday));
  const double dayFraction =
      (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + (ms % 1000) / 1000.0) /
      86400.0;
  // For example, 1970-01-01 12:00:00.000 gives 0 + 25569 + 0.5 = 25569.5.
  return static_cast<double>(days) + kDaysFrom1899To1970 + dayFraction;
}

std::int64_t DateTimeToUnixSeconds(TDateTime moment) {
  // nearbyint follows the current rounding mode, which is round-half-to-even by default.
  return static_cast<std::int64_t>(std::nearbyint((moment - kDaysFrom1899To1970) * 86400.0));
}

std::u16string SendResultText(std::int32_t code) {
  static const char16_t* const kTexts[] = {
      u"发送成功",
      u"发送失败！短信网关未连接，请联系管理员",
      u"发送失败！余额不足，请联系管理员",
      u"发送失败！向短信网关发送数据异常，请联系管理员",
      u"发送失败！发送超时，请联系管理员",
      u"发送失败！未知错误码，请联系管理员",
  };
  // A negative code turns into a large unsigned value (-1 becomes 4294967295), so it falls to
  // index 5 along with codes above 4.
  const auto index = static_cast<std::uint32_t>(code);
  return kTexts[index <= 4 ? index : 5];
}

}  // namespace kivo::relay
