// The SDK client against the server simulator on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "outside/kivosdk/kivosdk.h"
#include "outside/kivosdk/wire.h"
#include "outside/kivoserver/simulator.h"
#include "platform/msgloop/msgloop.h"

namespace kivo::kivosdk {
namespace {

using kivoserver::ControlClient;
using kivoserver::Json;
using kivoserver::SimulatorOptions;
using kivoserver::SimulatorThread;
using namespace std::string_literals;

// Long enough for a loaded machine; the time-out test makes its own root with a short one.
constexpr std::chrono::milliseconds kCallTimeout{5000};
// Used only by the time-out test, whose unanswered call waits this long.
constexpr std::chrono::milliseconds kShortTimeout{1000};

// Both ports are 0, and the tests read the real ports back from the simulator instead of fixing
// them.
SimulatorOptions TestOptions() {
  SimulatorOptions options;
  options.port = 0;
  options.controlPort = 0;
  options.serverVersion = "3.1.2";
  options.enterpriseNumber = "8001234";
  options.shortName = "布伦维尔";
  return options;
}

// Each test gets its own simulator, a control client for it and a root made on the test thread, so
// events go to this thread's queue.
class SdkTest : public ::testing::Test {
 protected:
  SdkTest() : sim_(TestOptions()), control_(sim_.ControlPort()) {
    root_ = CoKivoSAPIRootObj::Create(kCallTimeout);
    EXPECT_EQ(root_->SetServerAddress(u"127.0.0.1"), S_OK);
    EXPECT_EQ(root_->SetServerPort(sim_.Port()), S_OK);
  }

  // Registers and starts the application as the gateway service does.
  std::shared_ptr<IKivoSAPISmsObj> StartedSmsObj() {
    std::shared_ptr<IKivoSAPISmsObj> sms;
    EXPECT_EQ(root_->GetSmsObj(&sms), S_OK);
    EXPECT_EQ(sms->AppAction(0), S_OK);
    EXPECT_EQ(sms->AppGUID(u"{97801eca-0e36-0224-5b5f-7515906904da}"), S_OK);
    EXPECT_EQ(sms->AppName(u"brenvale.kivo.sms"), S_OK);
    EXPECT_EQ(sms->AppPriority(0), S_OK);
    EXPECT_EQ(sms->SmsWordLimit(204), S_OK);
    EXPECT_EQ(sms->RegisterApp(), S_OK);
    EXPECT_EQ(sms->StartApp(u"\0"s, 4), S_OK);
    return sms;
  }

  // Starts the application with `sink` counting its calls, then has the server raise
  // three events (cookies "a", "b", "c"), queued at the client when this returns.
  void QueueThreeEvents(TKivoSAPISmsObj& sink, int& calls) {
    auto sms = StartedSmsObj();
    sink.OnSendSmsMessage = [&calls](TKivoSAPISmsObj&, const std::u16string&, const std::u16string&,
                                     const std::u16string&, const std::u16string&,
                                     const std::u16string&) { ++calls; };
    ASSERT_EQ(sink.ConnectTo(sms), S_OK);
    for (const char* cookie : {"a", "b", "c"})
      control_.Call({{"cmd", "send"}, {"sender", "zhang"}, {"mobiles", "138"}, {"msg", "hi"}, {"cookie", cookie}});
    ASSERT_EQ(Probe(), S_OK);  // answered after the events
  }

  // Answers come back in order on the one stream, so when this returns the reader has taken in
  // every frame the server sent before it.
  HRESULT Probe() {
    std::u16string version;
    return root_->GetServerVersion(&version);
  }

  // The simulator's results once no raised event waits for its acknowledgement.
  Json EventsSettled() {
    Json results;
    for (int i = 0; i < 500; ++i) {
      results = control_.Call({{"cmd", "results"}});
      if (results["pending"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return results;
  }

  SimulatorThread sim_;
  ControlClient control_;
  std::shared_ptr<IKivoSAPIRootObj> root_;
};

TEST_F(SdkTest, VersionAndEnterpriseInfoComeFromTheServer) {
  std::u16string version, xml;
  ASSERT_EQ(root_->GetServerVersion(&version), S_OK);
  EXPECT_EQ(version, u"3.1.2");
  ASSERT_EQ(root_->GetEnterpriseInfo(&xml), S_OK);
  EXPECT_EQ(xml, u"<EnterpriseInfo EnterpriseNumber=\"8001234\" EnterpriseShortName=\"布伦维尔\"/>");

  // The pointer checks come before any server call.
  EXPECT_EQ(root_->GetServerVersion(nullptr), E_POINTER);
  EXPECT_EQ(root_->GetEnterpriseInfo(nullptr), E_POINTER);
  EXPECT_EQ(root_->GetSmsObj(nullptr), E_POINTER);
  EXPECT_EQ(root_->SetServerAddress(u""), E_INVALIDARG);
}

// Every GetSmsObj is a server call, which is why the log ends with a second one, yet it returns
// the same cached object.
TEST_F(SdkTest, RegistrationReachesTheServerWithEveryValue) {
  auto sms = StartedSmsObj();
  std::shared_ptr<IKivoSAPISmsObj> again;
  ASSERT_EQ(root_->GetSmsObj(&again), S_OK);
  EXPECT_EQ(again, sms);

  Json apps = control_.Call({{"cmd", "apps"}})["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["appGuid"], "{97801eca-0e36-0224-5b5f-7515906904da}");
  EXPECT_EQ(apps[0]["appName"], "brenvale.kivo.sms");
  EXPECT_EQ(apps[0]["appPriority"], 0);
  EXPECT_EQ(apps[0]["appAction"], 0);
  EXPECT_EQ(apps[0]["smsWordLimit"], 204);
  EXPECT_EQ(apps[0]["password"], "\0"s);  // one character, U+0000
  EXPECT_EQ(apps[0]["threadCount"], 4);
  EXPECT_EQ(apps[0]["registered"], true);
  EXPECT_EQ(apps[0]["started"], true);

  std::vector<std::string> names;
  const Json calls = control_.Call({{"cmd", "calls"}})["calls"];
  for (const auto& call : calls) names.push_back(call["call"]);
  EXPECT_EQ(names, (std::vector<std::string>{"GetSmsObj", "AppAction", "AppGUID", "AppName", "AppPriority",
                                             "SmsWordLimit", "RegisterApp", "StartApp", "GetSmsObj"}));

  // The SMS object keeps the connection after the root is released.
  root_.reset();
  // Only the SMS object still holds the Channel, and its calls keep working after the root is
  // gone.
  EXPECT_EQ(sms->UnRegisterApp(), S_OK);
  EXPECT_EQ(sms->StopApp(), S_OK);
  apps = control_.Call({{"cmd", "apps"}})["apps"];
  EXPECT_EQ(apps[0]["registered"], false);
  EXPECT_EQ(apps[0]["started"], false);
}

TEST_F(SdkTest, ResultsAndIncomingSmsAreRecordedAsSent) {
  auto sms = StartedSmsObj();
  const std::u16string xml = u"<Result><Item Mobile=\"13800000000\" bSuccess=\"1\" Result=\"发送失败！\"/></Result>";
  EXPECT_EQ(sms->ReSendSmsMessage(u"zhang", u"cookie-1", xml), S_OK);
  EXPECT_EQ(sms->SendMoSmsMessage(u"13900000000", u"8001234", u"你好 & bye", u"#0"), S_OK);
  // Empty texts are sent as empty strings rather than refused.
  EXPECT_EQ(sms->SendMoSmsMessage(u"", u"", u"", u"#0"), S_OK);

  Json results = control_.Call({{"cmd", "results"}})["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["smsSender"], "zhang");
  EXPECT_EQ(results[0]["cookie"], "cookie-1");
  EXPECT_EQ(results[0]["xml"], "<Result><Item Mobile=\"13800000000\" bSuccess=\"1\" Result=\"发送失败！\"/></Result>");

  Json mo = control_.Call({{"cmd", "mo"}})["mo"];
  ASSERT_EQ(mo.size(), 2u);
  EXPECT_EQ(mo[0]["mobile"], "13900000000");
  EXPECT_EQ(mo[0]["receiver"], "8001234");
  EXPECT_EQ(mo[0]["msg"], "你好 & bye");
  EXPECT_EQ(mo[0]["recvId"], "#0");
  EXPECT_EQ(mo[1]["mobile"], "");
  EXPECT_EQ(mo[1]["msg"], "");
}

// One handler call: its thread, whether it ran inside RunUntilIdle and its five texts in order.
struct Received {
  std::thread::id thread;
  bool duringPump = false;
  std::vector<std::u16string> texts;
};

TEST_F(SdkTest, EventRunsOnTheCreatingThreadOnlyWhenItPumps) {
  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  queue->RunUntilIdle();  // leftovers of earlier tests on this thread
  auto sms = StartedSmsObj();
  TKivoSAPISmsObj sink;
  bool pumping = false;
  std::vector<Received> received;
  sink.OnSendSmsMessage = [&](TKivoSAPISmsObj& sender, const std::u16string& a, const std::u16string& b,
                              const std::u16string& c, const std::u16string& d, const std::u16string& e) {
    EXPECT_EQ(&sender, &sink);
    received.push_back({std::this_thread::get_id(), pumping, {a, b, c, d, e}});
  };
  ASSERT_EQ(sink.ConnectTo(sms), S_OK);

  Json reply = control_.Call({{"cmd", "send"}, {"sender", " "}, {"smsSender", "李四"},
                              {"mobiles", "13800000000;13900000000;"}, {"msg", "会议改到三点"},
                              {"cookie", "c-42"}});
  // The simulator reports how many events it raised on client connections.
  EXPECT_EQ(reply["raised"], 1);
  // The server answers this call after the event on the same stream, so the event is
  // in this thread's queue once it returns.
  ASSERT_EQ(Probe(), S_OK);
  // The event is queued but not run until the thread pumps its queue.
  EXPECT_TRUE(received.empty());

  // The flag is true only during the pump, so duringPump proves the handler ran inside
  // RunUntilIdle.
  pumping = true;
  queue->RunUntilIdle();
  pumping = false;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(received[0].duringPump);
  EXPECT_EQ(received[0].texts,
            (std::vector<std::u16string>{u" ", u"李四", u"13800000000;13900000000;", u"会议改到三点", u"c-42"}));
}

// The root is created on the owner thread, so its events go to that thread's queue and not to the
// test thread's.
TEST_F(SdkTest, EventsOnAnotherThreadsObjectsGoToThatThread) {
  std::promise<std::thread::id> handledOn;
  std::promise<bool> ready;
  std::thread::id ownerId;
  std::thread owner([&] {
    auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
    auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
    root->SetServerPort(sim_.Port());
    std::shared_ptr<IKivoSAPISmsObj> sms;
    TKivoSAPISmsObj sink;
    sink.OnSendSmsMessage = [&](TKivoSAPISmsObj&, const std::u16string&, const std::u16string&,
                                const std::u16string&, const std::u16string&, const std::u16string&) {
      handledOn.set_value(std::this_thread::get_id());
      // Quitting with 0 ends the owner's loop as soon as the event is handled; the 10 s timer
      // quits with 1 otherwise.
      queue->PostQuit(0);
    };
    bool ok = root->GetSmsObj(&sms) == S_OK && sms->RegisterApp() == S_OK &&
              sms->StartApp(u"\0"s, 4) == S_OK && sink.ConnectTo(sms) == S_OK;
    ready.set_value(ok);
    if (!ok) return;
    queue->SetTimer(std::chrono::seconds(10), [&] { queue->PostQuit(1); });  // never hang
    queue->Run();
  });
  ownerId = owner.get_id();
  // The owner thread is joined before FAIL, since a joinable std::thread destroyed on return would
  // terminate the process.
  if (!ready.get_future().get()) {
    owner.join();
    FAIL() << "setup on the owner thread failed";
  }
  control_.Call({{"cmd", "send"}, {"msg", "hi"}});
  auto id = handledOn.get_future();
  owner.join();
  // If the timer ended the loop, the promise was never set and the future is not ready.
  ASSERT_EQ(id.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(id.get(), ownerId);
}

// Detaching covers both cases: a wrapper that disconnects with an event queued, and one destroyed
// with an event queued, whose destructor disconnects.
TEST_F(SdkTest, DetachedSinkIsNotCalled) {
  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  auto sms = StartedSmsObj();
  int calls = 0;
  auto sink = std::make_unique<TKivoSAPISmsObj>();
  sink->OnSendSmsMessage = [&](TKivoSAPISmsObj&, const std::u16string&, const std::u16string&,
                               const std::u16string&, const std::u16string&, const std::u16string&) { ++calls; };
  ASSERT_EQ(sink->ConnectTo(sms), S_OK);
  EXPECT_TRUE(sink->Connected());

  control_.Call({{"cmd", "send"}, {"msg", "one"}});
  ASSERT_EQ(Probe(), S_OK);
  // Unadvise removes the sink, so the queued task finds no sink and acknowledges with handled
  // false.
  EXPECT_EQ(sink->Disconnect(), S_OK);  // the event is queued already
  EXPECT_FALSE(sink->Connected());
  queue->RunUntilIdle();
  EXPECT_EQ(calls, 0);

  ASSERT_EQ(sink->ConnectTo(sms), S_OK);
  control_.Call({{"cmd", "send"}, {"msg", "two"}});
  ASSERT_EQ(Probe(), S_OK);
  sink.reset();  // freed with the event queued
  queue->RunUntilIdle();
  EXPECT_EQ(calls, 0);
  // Neither event found a handler: the server holds both as undelivered.
  const Json results = EventsSettled();
  EXPECT_EQ(results["delivered"], 0);
  ASSERT_EQ(results["undelivered"].size(), 2u);
  EXPECT_EQ(results["undelivered"][0]["reason"], "no sink");
  EXPECT_EQ(results["undelivered"][1]["msg"], "two");
  // A null SMS object is refused before anything is detached or advised.
  EXPECT_EQ(TKivoSAPISmsObj().ConnectTo(nullptr), E_POINTER);
}

// hr 0 means the rule leaves the code to the simulator, which this test expects to be E_FAIL.
struct InjectedCase {
  const char* call;
  std::int32_t hr;  // 0: the simulator's default
  std::function<HRESULT(IKivoSAPIRootObj&, IKivoSAPISmsObj&)> run;
};

TEST_F(SdkTest, InjectedFailureIsAnsweredOnceThenCallsSucceed) {
  std::shared_ptr<IKivoSAPISmsObj> sms;
  ASSERT_EQ(root_->GetSmsObj(&sms), S_OK);
  std::u16string text;
  const std::vector<InjectedCase> cases = {
      {"GetServerVersion", 0, [&](IKivoSAPIRootObj& r, IKivoSAPISmsObj&) { return r.GetServerVersion(&text); }},
      {"GetEnterpriseInfo", static_cast<std::int32_t>(0x80070005u),
       [&](IKivoSAPIRootObj& r, IKivoSAPISmsObj&) { return r.GetEnterpriseInfo(&text); }},
      {"AppGUID", 0, [](IKivoSAPIRootObj&, IKivoSAPISmsObj& s) { return s.AppGUID(u"{x}"); }},
      {"RegisterApp", 0, [](IKivoSAPIRootObj&, IKivoSAPISmsObj& s) { return s.RegisterApp(); }},
      {"StartApp", static_cast<std::int32_t>(0x8000FFFFu),
       [](IKivoSAPIRootObj&, IKivoSAPISmsObj& s) { return s.StartApp(u"\0"s, 4); }},
      {"ReSendSmsMessage", 0,
       [](IKivoSAPIRootObj&, IKivoSAPISmsObj& s) { return s.ReSendSmsMessage(u"a", u"b", u"<Result/>"); }},
      {"SendMoSmsMessage", 0,
       [](IKivoSAPIRootObj&, IKivoSAPISmsObj& s) { return s.SendMoSmsMessage(u"1", u"2", u"m", u"#0"); }},
  };
  // Each rule fails the named call once. The second run succeeding shows that a failure code from
  // the server leaves the connection open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Json rule{{"cmd", "fail"}, {"call", c.call}};
    if (c.hr != 0) rule["hr"] = c.hr;
    control_.Call(rule);
    EXPECT_EQ(c.run(*root_, *sms), c.hr != 0 ? c.hr : E_FAIL);
    EXPECT_EQ(c.run(*root_, *sms), S_OK);
  }
}

// Every call of a root and of its SMS object, each expected to fail once the connection
// is lost.
std::vector<std::pair<const char*, std::function<HRESULT(IKivoSAPIRootObj&, IKivoSAPISmsObj&)>>> EveryCall() {
  using R = IKivoSAPIRootObj;
  using S = IKivoSAPISmsObj;
  // SetServerAddress and SetServerPort also fail, but from SetEndpoint's lost-state check rather
  // than from a server call.
  return {
      {"GetServerVersion", [](R& r, S&) { std::u16string t; return r.GetServerVersion(&t); }},
      {"GetEnterpriseInfo", [](R& r, S&) { std::u16string t; return r.GetEnterpriseInfo(&t); }},
      {"GetSmsObj", [](R& r, S&) { std::shared_ptr<S> o; return r.GetSmsObj(&o); }},
      {"SetServerAddress", [](R& r, S&) { return r.SetServerAddress(u"127.0.0.1"); }},
      {"SetServerPort", [](R& r, S&) { return r.SetServerPort(1); }},
      {"AppGUID", [](R&, S& s) { return s.AppGUID(u"{x}"); }},
      {"AppName", [](R&, S& s) { return s.AppName(u"x"); }},
      {"AppPriority", [](R&, S& s) { return s.AppPriority(0); }},
      {"AppAction", [](R&, S& s) { return s.AppAction(0); }},
      {"SmsWordLimit", [](R&, S& s) { return s.SmsWordLimit(204); }},
      {"RegisterApp", [](R&, S& s) { return s.RegisterApp(); }},
      {"UnRegisterApp", [](R&, S& s) { return s.UnRegisterApp(); }},
      {"StartApp", [](R&, S& s) { return s.StartApp(u"\0"s, 4); }},
      {"StopApp", [](R&, S& s) { return s.StopApp(); }},
      {"SendMoSmsMessage", [](R&, S& s) { return s.SendMoSmsMessage(u"1", u"2", u"m", u"#0"); }},
      {"ReSendSmsMessage", [](R&, S& s) { return s.ReSendSmsMessage(u"a", u"b", u"<Result/>"); }},
  };
}

void ExpectEveryCallDisconnected(IKivoSAPIRootObj& root, IKivoSAPISmsObj& sms) {
  // The second round checks that the first round's failures reconnected nothing.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : EveryCall()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(call(root, sms), KIVO_E_DISCONNECTED);
    }
  }
}

// With noAnswer, Call waits the full short time-out and then loses the channel, so every later
// call is disconnected.
TEST_F(SdkTest, ServerThatStopsAnsweringGivesTimeoutAndTheRootStaysDisconnected) {
  root_ = CoKivoSAPIRootObj::Create(kShortTimeout);
  root_->SetServerPort(sim_.Port());
  std::shared_ptr<IKivoSAPISmsObj> sms;
  ASSERT_EQ(root_->GetSmsObj(&sms), S_OK);
  control_.Call({{"cmd", "fail"}, {"call", "GetServerVersion"}, {"noAnswer", true}});
  EXPECT_EQ(Probe(), KIVO_E_TIMEOUT);
  ExpectEveryCallDisconnected(*root_, *sms);
  // The lost channel was closed and nothing replaced it, so the simulator has no connection left.
  EXPECT_EQ(control_.Call({{"cmd", "status"}})["connections"], 0);  // nothing connected again

  root_ = CoKivoSAPIRootObj::Create(kShortTimeout);
  root_->SetServerPort(sim_.Port());
  EXPECT_EQ(Probe(), S_OK);
  std::set<std::uint64_t> sessions;
  const Json calls = control_.Call({{"cmd", "calls"}})["calls"];
  // The calls from the old and new roots come in exactly two sessions, one per connection.
  for (const auto& call : calls) sessions.insert(call["session"].get<std::uint64_t>());
  EXPECT_EQ(sessions.size(), 2u);  // one per root
}

TEST_F(SdkTest, LostConnectionFailsEveryCallOfEveryObjectUntilANewRoot) {
  // Whether or not the reader has seen the drop yet, the first call fails: EnsureOpen sees
  // broken_, or the write fails, or the wait wakes on broken_.
  auto sms = StartedSmsObj();
  EXPECT_EQ(control_.Call({{"cmd", "drop"}})["dropped"], 1);
  ExpectEveryCallDisconnected(*root_, *sms);
  // Nothing reconnected behind the caller's back, and the registration is gone with the
  // connection, so the server has no application to raise events on.
  EXPECT_EQ(control_.Call({{"cmd", "status"}})["connections"], 0);
  Json apps = control_.Call({{"cmd", "apps"}})["apps"];
  EXPECT_EQ(apps[0]["connected"], false);
  // With no connected application the control call fails and the client throws.
  EXPECT_THROW(control_.Call({{"cmd", "send"}, {"msg", "x"}}), std::runtime_error);

  // A new root connects afresh and registers again.
  root_ = CoKivoSAPIRootObj::Create(kCallTimeout);
  ASSERT_EQ(root_->SetServerPort(sim_.Port()), S_OK);
  auto again = StartedSmsObj();
  // The first root's SmsObj is gone with that root, so the new root's cache makes a different
  // object.
  EXPECT_NE(again, sms);
  EXPECT_EQ(control_.Call({{"cmd", "send"}, {"msg", "x"}})["raised"], 1);
  EXPECT_EQ(sms->RegisterApp(), KIVO_E_DISCONNECTED);  // the old objects stay dead
}

TEST_F(SdkTest, StoppedServerLeavesTheRootDisconnectedAndANewRootUnreachableUntilStarted) {
  ASSERT_EQ(Probe(), S_OK);
  control_.Call({{"cmd", "stop"}});
  EXPECT_EQ(Probe(), KIVO_E_DISCONNECTED);
  EXPECT_EQ(Probe(), KIVO_E_DISCONNECTED);
  control_.Call({{"cmd", "start"}});
  // Restarting the server does not revive a lost channel.
  EXPECT_EQ(Probe(), KIVO_E_DISCONNECTED);

  control_.Call({{"cmd", "stop"}});
  root_ = CoKivoSAPIRootObj::Create(kCallTimeout);
  root_->SetServerPort(sim_.Port());
  // A connect that failed lost nothing: the same root may try again.
  EXPECT_EQ(Probe(), KIVO_E_UNREACHABLE);
  EXPECT_EQ(Probe(), KIVO_E_UNREACHABLE);
  control_.Call({{"cmd", "start"}});
  EXPECT_EQ(Probe(), S_OK);
  auto sms = StartedSmsObj();  // a fresh registration on the new connection
  EXPECT_EQ(control_.Call({{"cmd", "send"}, {"msg", "x"}})["raised"], 1);
}

// The endpoint is free to change until the first connect; after that only the same values are
// accepted. "localhost" is refused because the strings differ.
TEST_F(SdkTest, PortIsTakenOnTheFirstCallAndFixedOnceConnected) {
  SimulatorOptions other = TestOptions();
  other.serverVersion = "9.9";
  SimulatorThread second(other);
  std::u16string version;
  ASSERT_EQ(root_->SetServerPort(second.Port()), S_OK);
  ASSERT_EQ(root_->GetServerVersion(&version), S_OK);
  EXPECT_EQ(version, u"9.9");
  EXPECT_EQ(root_->SetServerPort(sim_.Port()), E_UNEXPECTED);
  EXPECT_EQ(root_->SetServerAddress(u"localhost"), E_UNEXPECTED);
  EXPECT_EQ(root_->SetServerPort(second.Port()), S_OK);
  EXPECT_EQ(root_->SetServerAddress(u"127.0.0.1"), S_OK);
  ASSERT_EQ(root_->GetServerVersion(&version), S_OK);
  EXPECT_EQ(version, u"9.9");
}

// The acknowledgement is sent after the handler returns, so during the handler the server still
// counts the event pending and not delivered.
TEST_F(SdkTest, EventIsDeliveredOnlyWhenTheHandlerHasReturned) {
  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  queue->RunUntilIdle();
  auto sms = StartedSmsObj();
  TKivoSAPISmsObj sink;
  Json duringHandler;
  sink.OnSendSmsMessage = [&](TKivoSAPISmsObj&, const std::u16string&, const std::u16string&,
                              const std::u16string&, const std::u16string&, const std::u16string&) {
    duringHandler = control_.Call({{"cmd", "results"}});
  };
  ASSERT_EQ(sink.ConnectTo(sms), S_OK);
  control_.Call({{"cmd", "send"}, {"msg", "one"}, {"cookie", "k1"}});
  ASSERT_EQ(Probe(), S_OK);  // the event is queued here now
  EXPECT_EQ(control_.Call({{"cmd", "results"}})["pending"], 1);
  queue->RunUntilIdle();
  EXPECT_EQ(duringHandler["pending"], 1);
  EXPECT_EQ(duringHandler["delivered"], 0);
  const Json after = EventsSettled();
  EXPECT_EQ(after["delivered"], 1);
  EXPECT_TRUE(after["undelivered"].empty());
}

// The client went away with events queued, before its handler ran: the server reports
// them undelivered, and the client never handles them.
TEST_F(SdkTest, EventsQueuedWhenTheConnectionIsLostAreUndeliveredAndNotHandled) {
  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  queue->RunUntilIdle();
  int calls = 0;
  TKivoSAPISmsObj sink;
  ASSERT_NO_FATAL_FAILURE(QueueThreeEvents(sink, calls));
  EXPECT_EQ(control_.Call({{"cmd", "drop"}})["dropped"], 1);

  const Json results = EventsSettled();
  EXPECT_EQ(results["delivered"], 0);
  ASSERT_EQ(results["undelivered"].size(), 3u);
  std::vector<std::string> cookies;
  for (const auto& lost : results["undelivered"]) {
    cookies.push_back(lost["cookie"]);
    EXPECT_EQ(lost["reason"], "connection closed");
    EXPECT_EQ(lost["sender"], "zhang");
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a", "b", "c"}));
  // The reader has seen the drop, so the call fails without a time-out.
  EXPECT_EQ(Probe(), KIVO_E_DISCONNECTED);  // the client knows the connection is gone
  // Live reports the channel dead, so each queued task returns before firing or acknowledging.
  queue->RunUntilIdle();
  EXPECT_EQ(calls, 0);
}

// Holds the connection's network thread at its next wake-up until opened again, or for
// 5 s at most, so that a client that closes its connection (and joins that thread) while
// it is held ends the test instead of hanging it.
class ReaderGate {
 public:
  // Counts itself as waiting and wakes Holding, then blocks until Open or for 5 s, so a join on
  // the network thread can never hang the test.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !closed_; });
    --waiting_;
  }
  // No notify is needed, since only Open releases waiters.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // True once the network thread waits here (at most `limit`).
  bool Holding(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

// The server closed the connection while events waited in the client's queue, and the
// client's network thread has not taken the close in yet: the events are still not
// handled, since the server has already counted them undelivered.
TEST_F(SdkTest, EventsQueuedWhenTheServerClosedBeforeTheClientNoticedAreNotHandled) {
  auto gate = std::make_shared<ReaderGate>();
  // The gate is open at first, so reads pass freely until the test closes it after the events are
  // queued.
  root_ = CoKivoSAPIRootObj::Create(kCallTimeout, [gate] { gate->Pass(); });
  ASSERT_EQ(root_->SetServerAddress(u"127.0.0.1"), S_OK);
  ASSERT_EQ(root_->SetServerPort(sim_.Port()), S_OK);
  // Let the network thread go before the root (and its join) goes, whatever happens.
  struct OpenAtEnd {
    std::shared_ptr<ReaderGate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } openAtEnd{gate};

  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  queue->RunUntilIdle();
  int calls = 0;
  TKivoSAPISmsObj sink;
  ASSERT_NO_FATAL_FAILURE(QueueThreeEvents(sink, calls));  // answered after the events, which are queued now

  gate->Close();
  EXPECT_EQ(control_.Call({{"cmd", "drop"}})["dropped"], 1);
  // The reader is held before recv, so broken_ is still false. Only the zero-time-out poll in Live
  // sees the hang-up and keeps the tasks from firing.
  ASSERT_TRUE(gate->Holding(std::chrono::seconds(10)));  // woken by the close, held before it reads
  const Json results = EventsSettled();
  EXPECT_EQ(results["delivered"], 0);
  EXPECT_EQ(results["undelivered"].size(), 3u);

  queue->RunUntilIdle();
  EXPECT_EQ(calls, 0);
  gate->Open();
  // Once released, the reader reads the close and marks the channel broken.
  EXPECT_EQ(Probe(), KIVO_E_DISCONNECTED);
}

// Frames that come in together, more than the decoder keeps before it drops what it has
// read: every one comes out whole and in order, also the one after which it drops.
TEST(FrameDecoderTest, ManyFramesInOneChunkAllDecodeInOrder) {
  const std::string pad(200, 'x');
  std::string bytes;
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i) bytes += kivowire::EncodeFrame(Json{{"i", i}, {"pad", pad}});
  const std::string last = kivowire::EncodeFrame(Json{{"i", kFrames}, {"pad", pad}});
  struct Case {
    const char* name;
    std::size_t chunk;
  } cases[] = {{"all at once", bytes.size()}, {"64 KiB reads", 65536}, {"16 KiB reads", 16384},
               {"odd pieces", 4093}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivowire::FrameDecoder decoder;
    const std::string all = bytes + last.substr(0, 10);  // and the start of one more
    int next = 0;
    Json message;
    for (std::size_t at = 0; at < all.size(); at += c.chunk) {
      decoder.Append(all.data() + at, std::min(c.chunk, all.size() - at));
      while (decoder.Next(message)) {
        ASSERT_EQ(message["i"], next);
        ASSERT_EQ(message["pad"], pad);
        ++next;
      }
    }
    EXPECT_EQ(next, kFrames);
    decoder.Append(last.data() + 10, last.size() - 10);
    ASSERT_TRUE(decoder.Next(message));
    EXPECT_EQ(message["i"], kFrames);
    // After the last frame is taken, nothing is left in the decoder.
    EXPECT_EQ(decoder.Buffered(), 0u);
  }
}

TEST(OleCheckTest, FailingCodeBecomesNamedFailure) {
  EXPECT_EQ(OleCheck(S_OK), S_OK);
  // 1 is a success code, so it is returned and nothing is thrown.
  EXPECT_EQ(OleCheck(1), 1);
  try {
    OleCheck(KIVO_E_TIMEOUT);
    FAIL() << "no exception";
  } catch (const kivo::filelog::NamedFailure& e) {
    EXPECT_EQ(e.ClassName(), "EOleException");
    EXPECT_STREQ(e.what(), "The Kivo server did not answer in time (0x80040202)");
    ASSERT_NE(dynamic_cast<const EOleException*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const EOleException&>(e).ErrorCode(), KIVO_E_TIMEOUT);
  }
  EXPECT_EQ(HResultText(E_FAIL), "Unspecified error (0x80004005)");
  // 0x80070005 is not in HResultText's table, so only its sign names it.
  EXPECT_EQ(HResultText(static_cast<HRESULT>(0x80070005u)), "Unknown error (0x80070005)");
}

// A one-connection server that answers each request with the next scripted frames.
class ScriptedServer {
 public:
  // The server binds loopback with port 0 and reads the chosen port back with getsockname. It
  // serves a single connection on its own thread.
  explicit ScriptedServer(std::vector<std::vector<std::string>> replies) : replies_(std::move(replies)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    // Only one client is accepted; a failed accept, as during destruction, ends the thread.
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    for (const auto& frames : replies_) {
      Json request;
      // A request that cannot be read, for example because the client closed, ends the script
      // early.
      if (kivowire::ReadFrame(fd, request, deadline()) != kivowire::IoResult::kOk) break;
      for (std::string frame : frames) {
        // "@id" stands for the request's id.
        if (auto at = frame.find("@id"); at != std::string::npos) frame.replace(at, 3, request["id"].dump());
        // A "raw:" prefix sends the rest as bytes untouched; any other entry is parsed as JSON and
        // framed.
        std::string bytes = frame.rfind("raw:", 0) == 0 ? frame.substr(4) : kivowire::EncodeFrame(Json::parse(frame));
        kivowire::WriteAll(fd, bytes, deadline());
      }
    }
    ::close(fd);
  }

  std::vector<std::vector<std::string>> replies_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ScriptedServerTest, MalformedAnswersAndEventsAreHandled) {
  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  queue->RunUntilIdle();
  ScriptedServer server({
      {R"({"event":"OnSendSmsMessage","args":{"szMsg":"only text"}})", R"({"event":"Unknown"})",
       R"({"id":@id,"hr":0})"},
      {R"({"id":@id,"hr":0})"},                       // no version in the result
      {R"({"id":@id,"hr":"0"})"},                     // hr not a number
  });
  auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  root->SetServerPort(server.Port());
  std::shared_ptr<IKivoSAPISmsObj> sms;
  ASSERT_EQ(root->GetSmsObj(&sms), S_OK);
  TKivoSAPISmsObj sink;
  std::vector<std::vector<std::u16string>> events;
  sink.OnSendSmsMessage = [&](TKivoSAPISmsObj&, const std::u16string& a, const std::u16string& b,
                              const std::u16string& c, const std::u16string& d, const std::u16string& e) {
    events.push_back({a, b, c, d, e});
  };
  ASSERT_EQ(sink.ConnectTo(sms), S_OK);
  // The event was posted before GetSmsObj returned, but sinks are looked up when the task runs, so
  // the sink connected since then receives it.
  queue->RunUntilIdle();
  ASSERT_EQ(events.size(), 1u);  // the event came before the answer; the unknown one is ignored
  EXPECT_EQ(events[0], (std::vector<std::u16string>{u"", u"", u"", u"only text", u""}));

  std::u16string version;
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_PROTOCOL);
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_PROTOCOL);
}

TEST(ScriptedServerTest, GarbageFromTheServerIsALostConnection) {
  // Whatever the decoder makes of these bytes, the server then closes, the reader ends with
  // broken_ set, and the waiting call sees KIVO_E_DISCONNECTED rather than a time-out.
  ScriptedServer server({{"raw:\x00\x00\x00\x05hello"s}});
  auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  root->SetServerPort(server.Port());
  std::u16string version;
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_DISCONNECTED);
}

TEST(UnreachableTest, NoServerGivesUnreachable) {
  std::uint16_t freePort;
  {
    SimulatorOptions options = TestOptions();
    // A simulator started and destroyed at once gives a port that nothing is expected to be
    // listening on.
    SimulatorThread gone(options);
    freePort = gone.Port();
  }
  auto root = CoKivoSAPIRootObj::Create(kCallTimeout);
  root->SetServerPort(freePort);
  std::u16string version;
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_UNREACHABLE);
  std::shared_ptr<IKivoSAPISmsObj> sms;
  // The failed connect also clears the out pointer and leaves the root able to try again.
  EXPECT_EQ(root->GetSmsObj(&sms), KIVO_E_UNREACHABLE);
  EXPECT_EQ(sms, nullptr);
}

}  // namespace
}  // namespace kivo::kivosdk
