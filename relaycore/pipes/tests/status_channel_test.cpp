/*
 * Checks that SendStatusLine delivers only to the panel's pipe and not the service's, that a line
 * with no panel listening is lost without creating anything under Dir(), and the exact texts of
 * composed status lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "relaycore/pipes/pipes.h"
#include "relaycore/pipes/status_channel.h"
#include "relaycore/pipes/tests/pipe_test_support.h"

namespace kivo::status {
namespace {

using pipes::testing::Recorder;

class StatusChannelTest : public pipes::testing::PipeDirTest {};

TEST_F(StatusChannelTest, LinesReachThePanelsPipe) {
  Recorder panel;
  pipes::TPBPipeServer server(pipes::PanelStatusPipe, panel.Handler());
  Recorder service;
  // Both pipes have a server, so a line sent to the wrong one would show up in service.
  pipes::TPBPipeServer other(pipes::ServiceRequestPipe, service.Handler());
  SendStatusLine(GatewayAccountMissing);
  SendStatusLine(BalanceLine(250));
  EXPECT_EQ(panel.Texts(),
            (std::vector<std::u16string>{u"短信帐号未设置\uFF01连接短信网关失败!", u"短信余额:250条"}));
  EXPECT_TRUE(service.Texts().empty());
}

TEST_F(StatusChannelTest, LineWithoutPanelIsLostQuietly) {
  // With no server the send returns and leaves the pipe directory empty.
  SendStatusLine(KivoConnecting);
  EXPECT_TRUE(std::filesystem::is_empty(Dir()));
}

TEST_F(StatusChannelTest, ComposedLines) {
  struct Case {
    std::u16string line;
    std::u16string expected;
  };
  // BalanceLine covers zero, a negative count and both int32 extremes; an empty host still keeps
  // the colon.
  const Case cases[] = {
      {GatewayConnectFailed(u"sms.example.com"), u"连接短信网关失败:sms.example.com"},
      {GatewayConnectFailed(u""), u"连接短信网关失败:"},
      {BalanceLine(0), u"短信余额:0条"},
      {BalanceLine(-17), u"短信余额:-17条"},
      {BalanceLine(std::numeric_limits<std::int32_t>::max()), u"短信余额:2147483647条"},
      {BalanceLine(std::numeric_limits<std::int32_t>::min()), u"短信余额:-2147483648条"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

}  // namespace
}  // namespace kivo::status
