// A peer that connects and then says nothing must not hold up the other side of
// either pipe: the service thread sends status lines and the panel's window thread
// sends balance requests, and neither may hang on a rogue client or server.
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "relaycore/pipes/pipes.h"
#include "relaycore/pipes/status_channel.h"
#include "relaycore/pipes/tests/pipe_test_support.h"

namespace kivo::pipes {
namespace {

using testing::RawClient;
using testing::Recorder;
using namespace std::chrono_literals;

class SilentPeerTest : public testing::PipeDirTest {};

// Far above the sender's own limits, far below the silent peer's hold.
constexpr auto kBound = 1s;

struct Sender {
  const char* name;
  std::u16string_view pipe;
  std::function<void(std::u16string_view)> send;
};

const Sender kSenders[] = {
    {"the service's status line (NotifyPanel)", PanelStatusPipe,
     [](std::u16string_view text) { status::SendStatusLine(text); }},
    {"the panel's balance request", ServiceRequestPipe,
     [](std::u16string_view text) { TPBPipeClient::SendData(ServiceRequestPipe, text); }},
};

// Sends on a thread of its own; true when the send returned within the bound.
bool ReturnsWithinBound(const Sender& sender, std::u16string_view text, std::future<void>& sent) {
  sent = std::async(std::launch::async, [&sender, text] { sender.send(text); });
  return sent.wait_for(kBound) == std::future_status::ready;
}

TEST_F(SilentPeerTest, SilentClientHoldsUpNoSenderAndIsDropped) {
  for (const auto& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    Recorder recorder;
    TPBPipeServer server(sender.pipe, recorder.Handler());
    RawClient silent(sender.pipe);  // connects first and would hold the pipe for 30 s
    ASSERT_TRUE(silent.Connected());

    std::future<void> sent;
    const bool returned = ReturnsWithinBound(sender, u"behind a silent client", sent);
    const bool dropped = silent.HungUpOn();
    silent.Close();  // lets a sender that is still stuck finish
    sent.wait();
    EXPECT_TRUE(returned) << "the sender waited on a client that never spoke";
    EXPECT_TRUE(dropped) << "the server kept waiting for the silent client";

    // The server has gone on: the text behind the silent client and the next one arrive.
    sender.send(u"next");
    EXPECT_EQ(recorder.Texts(), (std::vector<std::u16string>{u"behind a silent client", u"next"}));
  }
}

TEST_F(SilentPeerTest, SenderGivesUpOnAServerThatNeverReplies) {
  for (const auto& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    TPBPipeServer server(sender.pipe, [released](const std::u16string&) { released.wait_for(30s); });

    std::future<void> sent;
    const bool returned = ReturnsWithinBound(sender, u"never answered", sent);
    release.set_value();
    sent.wait();
    EXPECT_TRUE(returned) << "the sender waited for a reply without limit";
  }
}

// A sender that gave up counts its text as lost; the server must not handle it later.
TEST_F(SilentPeerTest, TextWhoseSenderGaveUpIsNotHandledLate) {
  Recorder recorder;
  std::promise<void> entered, release;
  const std::shared_future<void> released = release.get_future().share();
  TPBPipeServer server(ServiceRequestPipe, [&](const std::u16string& text) {
    recorder.Add(text);
    if (text == u"hold") {
      entered.set_value();
      released.wait_for(30s);
    }
  });
  RawClient holding(ServiceRequestPipe);
  ASSERT_TRUE(holding.Send({'h', 0, 'o', 0, 'l', 0, 'd', 0}));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  {
    RawClient gaveUp(ServiceRequestPipe);  // waits behind the busy server, then leaves
    ASSERT_TRUE(gaveUp.Send({'l', 0, 'a', 0, 't', 0, 'e', 0}));
  }
  release.set_value();
  TPBPipeClient::SendData(ServiceRequestPipe, u"next");
  EXPECT_EQ(recorder.Texts(), (std::vector<std::u16string>{u"hold", u"next"}));
}

}  // namespace
}  // namespace kivo::pipes
