#pragma once
// The result texts and the two XML forms in which the service reports a mobile's result.
#include <string>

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

}  // namespace relaytest
