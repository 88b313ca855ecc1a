#pragma once
// The console's side of the exchange with the running quota service through two
// sections of zozidoz361.ini: it writes the time of a balance request and reads the
// balance text and the gateway connection state that the service side keeps current.
#include <cstdint>
#include <string>

namespace kivo::quotadesk {

// The file name both classes are given: appended to the console's folder unchanged.
inline constexpr char kIniFileName[] = "/zozidoz361.ini";

class SmsBalanceRequest {
 public:
  explicit SmsBalanceRequest(const std::string& fileName);

  // Stores the 4 bytes (the request time) as a profile structure under "request".
  void WriteRequest(const uint32_t* time);
  // The balance text under "result"; "" when absent.
  std::string ReadResult() const;

  const std::string section;
  const std::string resultKey;
  const std::string requestKey;
  const std::string responseKey;  // reserved for the service side
  const std::string iniPath;
};

class SmsConnState {
 public:
  explicit SmsConnState(const std::string& fileName);

  // The connection state text under "result"; "" when absent.
  std::string ReadResult() const;
  // True only when "success" is exactly 1.
  bool IsSuccess() const;

  const std::string section;
  const std::string resultKey;
  const std::string successKey;
  const std::string iniPath;
};

}  // namespace kivo::quotadesk
