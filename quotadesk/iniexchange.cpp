/*
 * Two classes exchange values with another party through an ini file in the module's directory,
 * each in its own section. SmsBalanceRequest writes a time as four raw bytes and reads back result
 * text; SmsConnState only reads result text and a success flag.
 */
#include "quotadesk/iniexchange.h"

#include "platform/profile/profile.h"
#include "quotadesk/profileio.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {

using quotadb::StringToCString;

SmsBalanceRequest::SmsBalanceRequest(const std::string& fileName)
    : section("smsbalance"),
      resultKey("result"),
      requestKey("request"),
      responseKey("response"),
      iniPath(quotadb::GetModuleDir() + fileName) {}

void SmsBalanceRequest::WriteRequest(const uint32_t* time) {
  // A failed write leaves the old answer on show until a new one arrives.
  // Least significant byte first, whatever the machine's byte order.
  const unsigned char bytes[4] = {static_cast<unsigned char>(*time), static_cast<unsigned char>(*time >> 8),
                                  static_cast<unsigned char>(*time >> 16),
                                  static_cast<unsigned char>(*time >> 24)};
  // The bytes are stored as a struct, not a number; for example, time 0x01020304 is stored as
  // bytes 04 03 02 01.
  profile::WriteStruct(AnsiPath(iniPath), StringToCString(section).str(),
                       StringToCString(requestKey).str(), bytes, sizeof bytes);
}

std::string SmsBalanceRequest::ReadResult() const {
  // An empty string is passed as the default, used when the key is absent.
  return ReadProfileText(iniPath, section, resultKey, "");
}

SmsConnState::SmsConnState(const std::string& fileName)
    : section("smsconn"),
      resultKey("result"),
      successKey("success"),
      iniPath(quotadb::GetModuleDir() + fileName) {}

std::string SmsConnState::ReadResult() const {
  return ReadProfileText(iniPath, section, resultKey, "");
}

bool SmsConnState::IsSuccess() const {
  // A missing key counts as 0; only a stored value of exactly 1 gives true, so a value such as 2
  // gives false.
  return profile::GetInt(AnsiPath(iniPath), StringToCString(section).str(),
                         StringToCString(successKey).str(), 0) == 1;
}

}  // namespace kivo::quotadesk
