#include "quotaguard/smscontrol.h"

#include <new>
#include <sstream>

#include "quotadesk/quotadb/kivodbhelper.h"
#include "warden/daylog/daylog.h"

namespace kivo::quotaguard {
namespace {

// A line for a call that could not finish; the log itself may fail as well.
void LogFailure(int line, const char16_t* text) noexcept {
  try {
    daylog::LogAtW(daylog::LogLocation{"error", ".\\SmsControl", line}, u"%s", text);
  } catch (...) {
  }
}

}  // namespace

bool CSmsControl::CanSend(const std::string& userName, int count) {
  try {
    quotadb::KivoDbHelper helper;
    std::istringstream text(helper.LookupUserId(userName));
    int userId = 0;
    text >> userId;
    // Unknown, empty or unreachable: nobody to hold to a limit.
    if (userId < 1) return true;
    return helper.CheckQuota(userId, count);
  } catch (const std::bad_alloc&) {
    // Without memory the quota cannot be checked: refuse rather than let an unchecked
    // send through; the caller may ask again.
    LogFailure(__LINE__, u"内存不足，无法检查短信额度，拒绝发送");
  } catch (...) {
    LogFailure(__LINE__, u"检查短信额度时发生意外错误，拒绝发送");
  }
  return false;
}

void CSmsControl::RecordSms(int userId, const std::string& to, const std::string& from, const std::string& content,
                            const std::string& uniqueId) {
  try {
    quotadb::KivoDbHelper helper;
    helper.AddSmsHistory(userId, to, from, content, uniqueId);
  } catch (const std::bad_alloc&) {
    LogFailure(__LINE__, u"内存不足，短信记录未能完成");
  } catch (...) {
    LogFailure(__LINE__, u"记录短信时发生意外错误，短信记录未能完成");
  }
}

}  // namespace kivo::quotaguard
