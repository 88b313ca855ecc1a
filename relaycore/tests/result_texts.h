#pragma once
// The result texts and the two XML forms in which the service reports a mobile's result.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace relaytest {

inline const std::string kSent = "发送成功";
inline const std::string kNotConnected = "发送失败！短信网关未连接，请联系管理员";
inline const std::string kBalance = "发送失败！余额不足，请联系管理员";
inline const std::string kSendError = "发送失败！向短信网关发送数据异常，请联系管理员";
inline const std::string kTimeout = "发送失败！发送超时，请联系管理员";
inline const std::string kUnknown = "发送失败！未知错误码，请联系管理员";

inline std::string Sent(const std::string& mobile) {
  return "<Result><Item Mobile=\"" + mobile + "\" Result=\"" + kSent + "\"/></Result>";
}
inline std::string Failed(const std::string& mobile, const std::string& text) {
  return "<Result><Item Mobile=\"" + mobile + "\" bSuccess=\"1\" Result=\"" + text +
         "\"/></Result>";
}

// The reports the Kivo server stand-in took, each as its cookie, a blank and its XML.
inline std::vector<std::string> CookiesAndXmls(const nlohmann::json& results) {
  std::vector<std::string> out;
  for (const auto& r : results)
    out.push_back(r["cookie"].get<std::string>() + " " + r["xml"].get<std::string>());
  return out;
}

}  // namespace relaytest
