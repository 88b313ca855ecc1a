#pragma once
// The status lines the gateway service shows in the control panel's log box, and
// the one operation that sends a line. The texts are user-visible and fixed: use
// them from here, never retyped.
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::status {

// A connect to the Kivo server begins.
inline constexpr std::u16string_view KivoConnecting = u"开始连接Kivo服务器...";
// The service is registered at the Kivo server.
inline constexpr std::u16string_view KivoConnected = u"连接Kivo服务器成功!";
// The connect to the Kivo server failed.
inline constexpr std::u16string_view KivoConnectFailed = u"连接Kivo服务器失败!";
// Gateway check while the account's user name or password is empty. The first
// "！" is full-width, the last "!" is not.
inline constexpr std::u16string_view GatewayAccountMissing = u"短信帐号未设置！连接短信网关失败!";
// The connect or login write to the gateway failed; the gateway address follows.
inline constexpr std::u16string_view GatewayConnectFailedPrefix = u"连接短信网关失败:";
// The gateway accepted the login.
inline constexpr std::u16string_view GatewayConnected = u"连接短信网关成功!";
// The gateway's balance answer: prefix, the balance in decimal, suffix.
inline constexpr std::u16string_view BalancePrefix = u"短信余额:";
inline constexpr std::u16string_view BalanceSuffix = u"条";

// "连接短信网关失败:" followed by the gateway address.
std::u16string GatewayConnectFailed(std::u16string_view serverAddr);
// "短信余额:<balance>条"; a negative balance keeps its minus sign.
std::u16string BalanceLine(std::int32_t balance);

// Sends one line to the panel's pipe. The line is lost without notice when the
// panel is not running or its pipe stays busy; nothing here fails or throws.
void SendStatusLine(std::u16string_view line) noexcept;

}  // namespace kivo::status
