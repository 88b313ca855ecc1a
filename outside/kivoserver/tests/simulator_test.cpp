// The simulator driven over its two wires by a small raw client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outside/kivoserver/simulator.h"
#include "outside/kivosdk/wire.h"

namespace kivo::kivoserver {
namespace {

// Answers carry hr as a signed 32-bit number, so the codes are cast to int32 to compare equal with
// what the wire gives.
constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t kENotImpl = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kENotRegistered = static_cast<std::int32_t>(0x80040205u);

// Port 0 for both so each test gets free ports and tests do not collide.
SimulatorOptions FreePorts() {
  SimulatorOptions options;
  options.port = 0;
  options.controlPort = 0;
  return options;
}

// A fresh deadline per I/O step, so one slow step cannot eat the time of the next.
kivowire::Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// One SDK connection spoken by hand.
class RawClient {
 public:
  // A failed connect is recorded as a test failure; fd_ stays negative, and the destructor skips
  // the close.
  explicit RawClient(std::uint16_t port) {
    fd_ = kivowire::ConnectTcp("127.0.0.1", port, Soon(), nullptr);
    EXPECT_GE(fd_, 0);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(kivowire::WriteAll(fd_, bytes, Soon()), kivowire::IoResult::kOk);
  }
  // The answer's hr, and its result in `result`.
  std::int32_t Call(const std::string& name, Json args = Json::object(), Json* result = nullptr) {
    // Ids start at 1 and grow per call; the answer is taken to be the very next frame, so a
    // pending event must be read with Next first or it would be taken for the answer.
    std::uint64_t id = next_++;
    SendRaw(kivowire::EncodeFrame(Json{{"id", id}, {"call", name}, {"args", args}}));
    Json answer = Next();
    EXPECT_EQ(answer["id"], id);
    // An answer without "result" yields an empty object.
    if (result) *result = answer.value("result", Json::object());
    return answer["hr"].get<std::int32_t>();
  }
  Json Next() {
    Json message;
    EXPECT_EQ(kivowire::ReadFrame(fd_, message, Soon()), kivowire::IoResult::kOk);
    return message;
  }
  // True when the server closed the connection.
  bool Closed() {
    Json message;
    // A timeout or an unexpected frame gives false; only end of stream counts as closed.
    return kivowire::ReadFrame(fd_, message, Soon()) == kivowire::IoResult::kClosed;
  }

 private:
  using Deadline = kivowire::Deadline;
  int fd_ = -1;
  std::uint64_t next_ = 1;
};

struct EnterpriseCase {
  std::optional<std::string> number;
  std::optional<std::string> shortName;
  std::string xml;
};

TEST(EnterpriseXmlTest, AttributesAreLeftOutWhenNotGiven) {
  // A missing attribute is omitted, a present empty one is written as empty, and &, ", < and > are
  // escaped while non-ASCII text passes unchanged.
  const std::vector<EnterpriseCase> cases = {
      {"8001234", "Brenvale", R"(<EnterpriseInfo EnterpriseNumber="8001234" EnterpriseShortName="Brenvale"/>)"},
      {"8001234", std::nullopt, R"(<EnterpriseInfo EnterpriseNumber="8001234"/>)"},
      {std::nullopt, "Brenvale", R"(<EnterpriseInfo EnterpriseShortName="Brenvale"/>)"},
      {std::nullopt, std::nullopt, "<EnterpriseInfo/>"},
      {"", "", R"(<EnterpriseInfo EnterpriseNumber="" EnterpriseShortName=""/>)"},
      {"1", "A&B \"<x>\" 布伦", R"(<EnterpriseInfo EnterpriseNumber="1" EnterpriseShortName="A&amp;B &quot;&lt;x&gt;&quot; 布伦"/>)"},
  };
  for (const auto& c : cases) {
    SimulatorOptions options;
    options.enterpriseNumber = c.number;
    options.shortName = c.shortName;
    EXPECT_EQ(EnterpriseXml(options), c.xml);
  }
  // The verbatim document wins even over attributes that are set, and it is not checked as XML.
  SimulatorOptions verbatim;
  verbatim.enterpriseNumber = "1";
  verbatim.enterpriseXml = "not xml";
  EXPECT_EQ(EnterpriseXml(verbatim), "not xml");
}

struct AnswerCase {
  const char* call;
  Json args;
  std::int32_t hr;
};

TEST(SimulatorTest, CallsAreAnsweredByTheirRules) {
  SimulatorThread sim(FreePorts());
  RawClient client(sim.Port());
  // The cases run in order on one connection and their effects carry over: StartApp fails as not
  // registered until RegisterApp runs, then succeeds; 4294967296 is one past the largest unsigned
  // 32-bit value, so SmsWordLimit rejects it.
  const std::vector<AnswerCase> cases = {
      {"NoSuchCall", Json::object(), kENotImpl},
      {"AppGUID", Json{{"value", 5}}, kEInvalidArg},
      {"AppPriority", Json{{"value", "high"}}, kEInvalidArg},
      {"SmsWordLimit", Json{{"value", 4294967296LL}}, kEInvalidArg},
      {"StartApp", Json{{"pPwd", ""}, {"nThdCount", 4}}, kENotRegistered},
      {"StartApp", Json{{"nThdCount", 4}}, kEInvalidArg},
      {"ReSendSmsMessage", Json{{"szSmsSender", "a"}, {"szCookie", "b"}}, kEInvalidArg},
      {"UnRegisterApp", Json::object(), 0},  // harmless without a registration
      {"StopApp", Json::object(), 0},
      {"RegisterApp", Json::object(), 0},
      {"StartApp", Json{{"pPwd", ""}, {"nThdCount", 4}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.args.dump());
    EXPECT_EQ(client.Call(c.call, c.args), c.hr);
  }
}

TEST(SimulatorTest, SendRaisesTheEventOnStartedApplicationsOnly) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  RawClient idle(sim.Port());
  RawClient started(sim.Port());
  // A registered but unstarted application does not count as a target for send.
  EXPECT_EQ(idle.Call("RegisterApp"), 0);
  try {
    control.Call({{"cmd", "send"}, {"msg", "x"}});
    FAIL() << "send without a started application succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no started application");
  }
  EXPECT_EQ(started.Call("RegisterApp"), 0);
  // `started` is a second connection with its own registration; only it gets started.
  EXPECT_EQ(started.Call("StartApp", {{"pPwd", std::string(1, '\0')}, {"nThdCount", 4}}), 0);

  Json reply = control.Call({{"cmd", "send"}, {"sender", "s"}, {"smsSender", "ss"}, {"mobiles", "1;2"},
                             {"msg", "m"}, {"cookie", "c"}});
  EXPECT_EQ(reply["raised"], 1);
  // The event arrives unprompted on the SDK connection, numbered by seq for the later
  // acknowledgement.
  Json event = started.Next();
  EXPECT_EQ(event["event"], "OnSendSmsMessage");
  EXPECT_TRUE(event["seq"].is_number_unsigned());
  EXPECT_EQ(event["args"], (Json{{"szSender", "s"}, {"szSmsSender", "ss"}, {"szRecvMobiles", "1;2"},
                                 {"szMsg", "m"}, {"szCookie", "c"}}));

  // Stopped, then unregistered: no more events.
  EXPECT_EQ(started.Call("StopApp"), 0);
  // After StopApp no application is started, so send fails; restarting and then unregistering ends
  // it too.
  EXPECT_THROW(control.Call({{"cmd", "send"}}), std::runtime_error);
  EXPECT_EQ(started.Call("StartApp", {{"pPwd", ""}, {"nThdCount", 1}}), 0);
  EXPECT_EQ(started.Call("UnRegisterApp"), 0);
  EXPECT_THROW(control.Call({{"cmd", "send"}}), std::runtime_error);
}

// An event counts as delivered only once the client says its handler has returned.
TEST(SimulatorTest, EventsAreDeliveredWhenAcknowledgedAndUndeliveredWhenTheClientIsGone) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  auto client = std::make_unique<RawClient>(sim.Port());
  EXPECT_EQ(client->Call("RegisterApp"), 0);
  EXPECT_EQ(client->Call("StartApp", {{"pPwd", ""}, {"nThdCount", 4}}), 0);
  // Each event's seq is read right after its send, so the connection has no unread frames before
  // the acknowledgements below.
  std::vector<std::uint64_t> seqs;
  for (const char* cookie : {"handled", "no-sink", "lost-1", "lost-2", "stranger"}) {
    control.Call({{"cmd", "send"}, {"sender", "zhang"}, {"mobiles", "1"}, {"msg", "m"}, {"cookie", cookie}});
    seqs.push_back(client->Next()["seq"].get<std::uint64_t>());
  }
  Json before = control.Call({{"cmd", "results"}});
  EXPECT_EQ(before["delivered"], 0);
  // All five are pending until acknowledged.
  EXPECT_EQ(before["pending"], 5);
  EXPECT_TRUE(before["undelivered"].empty());

  // handled true makes seqs[0] delivered, handled false makes seqs[1] undelivered with reason "no
  // sink", a repeated ack of seqs[0] and an unknown seq change nothing, and an ack from another
  // connection is not applied.
  client->SendRaw(kivowire::EncodeFrame(Json{{"ack", seqs[0]}, {"handled", true}}));
  client->SendRaw(kivowire::EncodeFrame(Json{{"ack", seqs[1]}, {"handled", false}}));
  client->SendRaw(kivowire::EncodeFrame(Json{{"ack", seqs[0]}, {"handled", true}}));  // once only
  client->SendRaw(kivowire::EncodeFrame(Json{{"ack", 999999}}));                     // not ours
  // A second client cannot acknowledge the first one's event.
  RawClient other(sim.Port());
  other.SendRaw(kivowire::EncodeFrame(Json{{"ack", seqs[4]}}));
  EXPECT_EQ(other.Call("GetSmsObj"), 0);
  // Frames on a connection are handled in order, so this answer proves the acknowledgements before
  // it have been applied.
  EXPECT_EQ(client->Call("GetSmsObj"), 0);  // the acknowledgements were read before this call
  Json acked = control.Call({{"cmd", "results"}});
  EXPECT_EQ(acked["delivered"], 1);
  // Pending 3 are lost-1, lost-2 and stranger; stranger is still pending because only its own
  // connection may acknowledge it.
  EXPECT_EQ(acked["pending"], 3);
  ASSERT_EQ(acked["undelivered"].size(), 1u);
  EXPECT_EQ(acked["undelivered"][0]["cookie"], "no-sink");
  EXPECT_EQ(acked["undelivered"][0]["reason"], "no sink");

  client.reset();  // gone with three events never handled
  Json after;
  // Closing is noticed asynchronously, so results are polled up to 500 times 10 ms, about 5 s,
  // until nothing is pending.
  for (int i = 0; i < 500; ++i) {
    after = control.Call({{"cmd", "results"}});
    if (after["pending"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after["delivered"], 1);
  EXPECT_EQ(after["pending"], 0);
  ASSERT_EQ(after["undelivered"].size(), 4u);
  // Entry 0 is the "no sink" one, so undelivered[i] for i 1 to 3 belongs to seqs[i + 1].
  for (std::size_t i = 1; i < 4; ++i) {
    const Json& lost = after["undelivered"][i];
    EXPECT_EQ(lost["event"], seqs[i + 1]);
    EXPECT_EQ(lost["cookie"], std::vector<std::string>({"lost-1", "lost-2", "stranger"})[i - 1]);
    EXPECT_EQ(lost["sender"], "zhang");
    EXPECT_EQ(lost["mobiles"], "1");
    EXPECT_EQ(lost["msg"], "m");
    EXPECT_EQ(lost["reason"], "connection closed");
  }

  // "clear" empties the counters and the undelivered list.
  control.Call({{"cmd", "clear"}});
  Json cleared = control.Call({{"cmd", "results"}});
  EXPECT_EQ(cleared["delivered"], 0);
  EXPECT_TRUE(cleared["undelivered"].empty());
}

TEST(SimulatorTest, FailRulesCountDownAndClear) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  RawClient client(sim.Port());

  // A count of 2 fails the next two calls with the given hr, then the call is answered normally
  // again.
  control.Call({{"cmd", "fail"}, {"call", "GetSmsObj"}, {"count", 2}, {"hr", -2147024891}});
  EXPECT_EQ(client.Call("GetSmsObj"), -2147024891);
  EXPECT_EQ(client.Call("GetSmsObj"), -2147024891);
  EXPECT_EQ(client.Call("GetSmsObj"), 0);

  // Count -1 fails the call for every call until changed; with no hr given the answer is kEFail.
  control.Call({{"cmd", "fail"}, {"call", "GetServerVersion"}, {"count", -1}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Call("GetServerVersion"), kEFail);
  // Count 0 removes the rule for that call.
  control.Call({{"cmd", "fail"}, {"call", "GetServerVersion"}, {"count", 0}});
  Json result;
  EXPECT_EQ(client.Call("GetServerVersion", Json::object(), &result), 0);
  EXPECT_EQ(result["version"], "3.0.0.1");

  control.Call({{"cmd", "fail"}, {"call", "RegisterApp"}, {"count", -1}});
  // "clear" drops every rule at once.
  control.Call({{"cmd", "fail"}, {"clear", true}});
  EXPECT_EQ(client.Call("RegisterApp"), 0);

  // An unknown call name and a missing call name are both control errors, which ControlClient
  // turns into exceptions.
  EXPECT_THROW(control.Call({{"cmd", "fail"}, {"call", "X"}, {"hr", 1}}), std::runtime_error);
  EXPECT_THROW(control.Call({{"cmd", "fail"}}), std::runtime_error);

  // A failed call has no effect and is logged with its answer.
  control.Call({{"cmd", "fail"}, {"call", "ReSendSmsMessage"}});
  EXPECT_EQ(client.Call("ReSendSmsMessage", {{"szSmsSender", "a"}, {"szCookie", "b"}, {"szXmlResult", "x"}}), kEFail);
  // The failed ReSendSmsMessage recorded no result, yet the calls log holds it with the injected
  // hr.
  EXPECT_TRUE(control.Call({{"cmd", "results"}})["results"].empty());
  Json calls = control.Call({{"cmd", "calls"}})["calls"];
  EXPECT_EQ(calls.back()["call"], "ReSendSmsMessage");
  EXPECT_EQ(calls.back()["hr"], kEFail);
}

TEST(SimulatorTest, MalformedFramesCloseOnlyThatConnection) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  RawClient good(sim.Port());
  EXPECT_EQ(good.Call("GetSmsObj"), 0);

  // Each bad frame goes on a connection of its own; the four-byte prefix is a length.
  const std::vector<std::string> badFrames = {
      std::string("\xff\xff\xff\xff", 4),                  // longer than allowed
      std::string("\0\0\0\x03" "abc", 7),                  // not JSON
      std::string("\0\0\0\x02" "[]", 6),                   // not an object
      kivowire::EncodeFrame(Json{{"call", "GetSmsObj"}}),  // no id
  };
  for (const auto& bytes : badFrames) {
    RawClient bad(sim.Port());
    bad.SendRaw(bytes);
    EXPECT_TRUE(bad.Closed());
  }
  EXPECT_EQ(good.Call("GetSmsObj"), 0);
  // The bad connections are gone and the good one remains.
  EXPECT_EQ(control.Call({{"cmd", "status"}})["connections"], 1);
  EXPECT_THROW(control.Call({{"cmd", "bogus"}}), std::runtime_error);
}

TEST(SimulatorTest, ClearKeepsLiveRegistrationsOnly) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  RawClient gone(sim.Port());
  EXPECT_EQ(gone.Call("AppName", {{"value", "gone"}}), 0);
  EXPECT_EQ(gone.Call("RegisterApp"), 0);
  EXPECT_EQ(gone.Call("SendMoSmsMessage", {{"szMobile", "1"}, {"szReceiver", "2"}, {"szMsg", "3"}, {"szRecvID", "#0"}}), 0);
  // "drop" closes every SDK connection; the registration and MO record made on it stay until
  // cleared.
  EXPECT_EQ(control.Call({{"cmd", "drop"}})["dropped"], 1);
  EXPECT_TRUE(gone.Closed());

  RawClient live(sim.Port());
  EXPECT_EQ(live.Call("AppName", {{"value", "live"}}), 0);
  EXPECT_EQ(live.Call("RegisterApp"), 0);
  Json apps = control.Call({{"cmd", "apps"}})["apps"];
  ASSERT_EQ(apps.size(), 2u);
  // Registrations are listed in order, so apps[0] is the dropped one.
  EXPECT_EQ(apps[0]["connected"], false);
  // "clear" removes registrations whose connection is closed, all MO records and the calls log.
  control.Call({{"cmd", "clear"}});
  apps = control.Call({{"cmd", "apps"}})["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["appName"], "live");
  EXPECT_TRUE(control.Call({{"cmd", "mo"}})["mo"].empty());
  EXPECT_TRUE(control.Call({{"cmd", "calls"}})["calls"].empty());
}

TEST(SimulatorTest, PortInUseIsReported) {
  SimulatorThread first(FreePorts());
  SimulatorOptions clash = FreePorts();
  clash.port = first.Port();
  // The simulator's constructor throws on a taken port; SimulatorThread's constructor is never
  // involved.
  EXPECT_THROW(Simulator{clash}, std::runtime_error);
  SimulatorOptions badAddress = FreePorts();
  // Only a numeric address is accepted; a host name such as localhost makes the constructor throw.
  badAddress.bindAddress = "localhost";
  EXPECT_THROW(Simulator{badAddress}, std::runtime_error);
}

TEST(ControlClientTest, UnreachableSimulatorIsAnError) {
  std::uint16_t freePort;
  {
    // The simulator is stopped and destroyed at the end of this scope, so its control port is no
    // longer served.
    SimulatorThread gone(FreePorts());
    freePort = gone.ControlPort();
  }
  ControlClient control(freePort);
  EXPECT_THROW(control.Call({{"cmd", "status"}}), std::runtime_error);
}

// A watcher of a long run asks only for the results it has not seen yet.
TEST(SimulatorTest, ResultsSinceSkipTheOnesAlreadySeen) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  RawClient client(sim.Port());
  EXPECT_EQ(client.Call("RegisterApp"), 0);
  for (const char* cookie : {"c0", "c1", "c2"})
    EXPECT_EQ(client.Call("ReSendSmsMessage", {{"szSmsSender", "a"}, {"szCookie", cookie}, {"szXmlResult", "x"}}), 0);
  struct Case {
    int since;
    std::vector<std::string> cookies;
  };
  // since counts results to skip: 2 leaves only c2, and 3 or 7 leave none, while total always
  // reports all 3.
  for (const Case& c : {Case{0, {"c0", "c1", "c2"}}, Case{2, {"c2"}}, Case{3, {}}, Case{7, {}}}) {
    const Json answer = control.Call({{"cmd", "results"}, {"since", c.since}});
    std::vector<std::string> cookies;
    for (const auto& r : answer["results"]) cookies.push_back(r["cookie"]);
    EXPECT_EQ(cookies, c.cookies) << "since " << c.since;
    EXPECT_EQ(answer["total"], 3);
  }
  // A negative since is refused by the simulator itself, not only by kivo-server-ctl.
  EXPECT_THROW(control.Call({{"cmd", "results"}, {"since", -1}}), std::runtime_error);
}

// An acknowledgement whose "handled" is not a boolean is a protocol error of that
// connection: it is closed (its events undelivered) and the simulator serves on.
TEST(SimulatorTest, AcknowledgementWithANonBooleanHandledClosesOnlyThatConnection) {
  SimulatorThread sim(FreePorts());
  ControlClient control(sim.ControlPort());
  // Any JSON value other than a boolean counts: string, number, null, object, array.
  const std::vector<Json> badHandled = {"yes", 1, Json(), Json::object(), Json::array({true})};
  for (std::size_t i = 0; i < badHandled.size(); ++i) {
    SCOPED_TRACE(badHandled[i].dump());
    // A fresh connection each round, since each bad acknowledgement closes the one it came on.
    RawClient client(sim.Port());
    EXPECT_EQ(client.Call("RegisterApp"), 0);
    EXPECT_EQ(client.Call("StartApp", {{"pPwd", ""}, {"nThdCount", 4}}), 0);
    const std::string cookie = "bad-" + std::to_string(i);
    control.Call({{"cmd", "send"}, {"cookie", cookie}});
    const auto seq = client.Next()["seq"].get<std::uint64_t>();
    client.SendRaw(kivowire::EncodeFrame(Json{{"ack", seq}, {"handled", badHandled[i]}}));
    EXPECT_TRUE(client.Closed());
    const Json results = control.Call({{"cmd", "results"}});
    EXPECT_EQ(results["delivered"], 0);
    EXPECT_EQ(results["pending"], 0);
    // Undelivered entries accumulate across rounds, so round i's event is at index i.
    ASSERT_EQ(results["undelivered"].size(), i + 1);
    EXPECT_EQ(results["undelivered"][i]["cookie"], cookie);
    EXPECT_EQ(results["undelivered"][i]["reason"], "connection closed");
  }
  // A well-formed one still counts.
  RawClient good(sim.Port());
  EXPECT_EQ(good.Call("RegisterApp"), 0);
  EXPECT_EQ(good.Call("StartApp", {{"pPwd", ""}, {"nThdCount", 4}}), 0);
  control.Call({{"cmd", "send"}, {"cookie", "good"}});
  good.SendRaw(kivowire::EncodeFrame(Json{{"ack", good.Next()["seq"]}, {"handled", true}}));
  EXPECT_EQ(good.Call("GetSmsObj"), 0);
  EXPECT_EQ(control.Call({{"cmd", "results"}})["delivered"], 1);
}

// A result as the gateway service reports a timeout: about 170 bytes in a reply, so that
// some 7 000 of them pass the 1 MiB a frame may hold.
std::string TimeoutXml(std::size_t i) {
  // 10000000 + i keeps the number eight digits for these counts, so the mobile is always 11
  // digits; i = 5 gives 13810000005.
  return "<Result><Item Mobile=\"138" + std::to_string(10000000 + i) +
         "\" bSuccess=\"1\" Result=\"发送失败！发送超时，请联系管理员\"/></Result>";
}

// More results and undelivered events than one reply can carry: each reply stays a frame
// the control client takes, and paging through gives every one once, in order.
TEST(SimulatorTest, ResultsPastOneFrameComeInPages) {
  // 7500 results alone exceed one frame, and 7200 undelivered events exceed it again.
  constexpr std::size_t kResults = 7500;
  constexpr std::size_t kLost = 7200;
  SimulatorThread sim(FreePorts());
  // 30 s instead of 5: each paged reply is large and the simulator also sorts through many
  // undelivered events.
  ControlClient control(sim.ControlPort(), "127.0.0.1", std::chrono::seconds(30));
  {
    RawClient client(sim.Port());
    // Written together, then the answers read, so the test does not pay a round trip each.
    std::string frames;
    // Ids run from 1 to kResults; answers come back in request order, so they are read off below
    // without matching ids.
    for (std::size_t i = 0; i < kResults; ++i)
      frames += kivowire::EncodeFrame(Json{{"id", i + 1}, {"call", "ReSendSmsMessage"},
                                           {"args", {{"szSmsSender", "8001"}, {"szCookie", "c" + std::to_string(i)},
                                                     {"szXmlResult", TimeoutXml(i)}}}});
    client.SendRaw(frames);
    for (std::size_t i = 0; i < kResults; ++i) ASSERT_EQ(client.Next()["hr"], 0);
    EXPECT_EQ(client.Call("RegisterApp"), 0);
    EXPECT_EQ(client.Call("StartApp", {{"pPwd", ""}, {"nThdCount", 4}}), 0);
    // Events are not read, so every one stays pending until the client goes out of scope.
    for (std::size_t i = 0; i < kLost; ++i)
      control.Call({{"cmd", "send"}, {"sender", "zhang"}, {"mobiles", "13800000000"},
                    {"msg", "a message long enough to count " + std::to_string(i)}, {"cookie", "u" + std::to_string(i)}});
  }  // gone: every event undelivered
  // Up to about 5 s for the closed connection to turn all 7200 pending events undelivered.
  Json settled;
  for (int i = 0; i < 500; ++i) {
    settled = control.Call({{"cmd", "results"}});
    if (settled["pending"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One reply: a frame the client took, with part of each list and the totals.
  EXPECT_EQ(settled["total"], kResults);
  EXPECT_EQ(settled["undeliveredTotal"], kLost);
  EXPECT_GT(settled["results"].size(), 0u);
  // A single reply holds only part of each list, while total and undeliveredTotal still count all
  // of them.
  EXPECT_LT(settled["results"].size() + settled["undelivered"].size(), kResults);
  // The reply stays under the frame limit, so the client can read it.
  EXPECT_LT(kivowire::EncodeFrame(settled).size(), std::size_t{kivowire::kMaxFrameBody});

  struct Case {
    std::size_t since;
    std::size_t first;
  } cases[] = {{0, 0}, {7000, 7000}, {kResults, kResults}, {kResults + 5, kResults}};
  for (const auto& c : cases) {
    SCOPED_TRACE("since " + std::to_string(c.since));
    // Results gathers every page; each page may hold a different mix of results and undelivered
    // events.
    const Json all = control.Results(c.since);
    ASSERT_EQ(all["results"].size(), kResults - c.first);
    for (std::size_t i = 0; i < all["results"].size(); ++i) {
      ASSERT_EQ(all["results"][i]["cookie"], "c" + std::to_string(c.first + i));
      ASSERT_EQ(all["results"][i]["xml"], TimeoutXml(c.first + i));
    }
    ASSERT_EQ(all["undelivered"].size(), kLost);
    for (std::size_t i = 0; i < kLost; ++i) ASSERT_EQ(all["undelivered"][i]["cookie"], "u" + std::to_string(i));
    EXPECT_EQ(all["total"], kResults);
    EXPECT_EQ(all["pending"], 0);
  }
  // undeliveredSince must be a number; a string is a control error.
  EXPECT_THROW(control.Call({{"cmd", "results"}, {"undeliveredSince", "x"}}), std::runtime_error);
}

}  // namespace
}  // namespace kivo::kivoserver
