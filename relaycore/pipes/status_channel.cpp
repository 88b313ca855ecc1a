/*
 * Builds panel status lines from the fixed texts in the header and hands each one to the pipe
 * client on the panel's status pipe.
 */
#include "relaycore/pipes/status_channel.h"

#include "relaycore/pipes/pipes.h"

namespace kivo::status {

std::u16string GatewayConnectFailed(std::u16string_view serverAddr) {
  std::u16string line(GatewayConnectFailedPrefix);
  line += serverAddr;
  return line;
}

std::u16string BalanceLine(std::int32_t balance) {
  std::u16string line(BalancePrefix);
  // The std::to_string output holds only ASCII digits and possibly '-', so widening each char is
  // exact: -5 becomes u"-5".
  for (const char c : std::to_string(balance)) line += static_cast<char16_t>(c);
  line += BalanceSuffix;
  return line;
}

void SendStatusLine(std::u16string_view line) noexcept {
  pipes::TPBPipeClient::SendData(pipes::PanelStatusPipe, line);
}

}  // namespace kivo::status
