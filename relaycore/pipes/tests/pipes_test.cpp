/*
 * Exercises the pipe server and client end to end. Each test starts a TPBPipeServer under a pipe
 * name, usually with a Recorder as its handler, then sends texts with TPBPipeClient or raw bytes
 * with RawClient. It compares what the handler recorded with what the raw client got back. The
 * tests also cover the pipe folder's permissions and leftovers, busy or duplicate servers, server
 * destruction and refused access by another user. Several tests repoint KIVO_PIPE_DIR, which the
 * server and client read to place the pipe folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "relaycore/pipes/pipes.h"
#include "relaycore/pipes/tests/pipe_test_support.h"

namespace kivo::pipes {
namespace {

using testing::kAck;
using testing::InstanceSockets;
using testing::RawClient;
using testing::Recorder;
using namespace std::chrono_literals;

// Name used by all tests below except the one that checks a name the server rejects.
constexpr std::u16string_view kPipe = ServiceRequestPipe;

class PipeTest : public testing::PipeDirTest {};

// Encodes each UTF-16 code unit low byte first: u"AB" gives {0x41, 0, 0x42, 0}. A surrogate pair
// stays two units, four bytes.
std::vector<unsigned char> Utf16Le(std::u16string_view text) {
  std::vector<unsigned char> bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  return bytes;
}

// Builds a text of `units` code units where unit i is i*7919 mod 0x10000, so units spread over the
// 16-bit range instead of repeating one value; unit 9 is 71271 - 65536 = 5735. Used to hit exactly
// MaxMessageBytes/2 units and one unit past it.
std::u16string LongText(std::size_t units) {
  std::u16string text(units, u'\0');
  for (std::size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(i * 7919 % 0x10000);
  return text;
}

// A one-shot gate a handler can wait at.
class Gate {
 public:
  // A promise can be satisfied only once, so a second Open would throw std::future_error; each
  // Gate is opened at most once per test.
  void Open() { promise_.set_value(); }
  // Returns false instead of blocking forever when Open does not come within `limit` (5 s by
  // default); the shared future lets several threads wait on the same gate.
  bool Wait(std::chrono::milliseconds limit = 5s) {
    return future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  // Declared after promise_ so that promise_ is already constructed when this initialiser takes
  // its future.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Each text must reach the handler unchanged and in order: Chinese text, a non-BMP character as a
// surrogate pair, an embedded NUL and a text of exactly the largest allowed size.
TEST_F(PipeTest, TextsArriveWhole) {
  // The NUL text gets an explicit length of 10 because building it from the literal alone would
  // stop at the NUL and leave u"nul".
  const std::u16string texts[] = {
      u"QUERY_BALANCE",
      u"短信余额:100条",
      u"连接短信网关失败:sms.example.com",
      u"a\U0001F600b",
      std::u16string(u"nul\0inside", 10),
      LongText(MaxMessageBytes / 2),
  };
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  for (const auto& text : texts) TPBPipeClient::SendData(kPipe, text);
  const auto received = recorder.Texts();  // each send returns after the handler ran
  // ASSERT so that the loop below never indexes past a short result.
  ASSERT_EQ(received.size(), std::size(texts));
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], texts[i]) << i;
}

// The 120-character folder name alone is longer than a Unix socket address path can hold on Linux,
// yet the test expects delivery under the deeper KIVO_PIPE_DIR.
TEST_F(PipeTest, LongPipeDirStillWorks) {
  ::setenv("KIVO_PIPE_DIR", (Dir() / std::string(120, 'd')).c_str(), 1);
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  TPBPipeClient::SendData(kPipe, u"QUERY_BALANCE");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"QUERY_BALANCE"});
}

// A client must refuse to send while the pipe folder is writable by others (0777) and send again
// once it is back to 0770; only the second text is recorded.
TEST_F(PipeTest, ClientShunsAPipeFolderOthersMayWriteTo) {
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  // Loosened after the server has created the folder, so only the client's check is tested.
  std::filesystem::permissions(PipeFolder(kPipe), std::filesystem::perms(0777));
  TPBPipeClient::SendData(kPipe, u"to a folder anyone could have filled");
  std::filesystem::permissions(PipeFolder(kPipe), std::filesystem::perms(0770));
  TPBPipeClient::SendData(kPipe, u"private again");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"private again"});
}

// The constructed client keeps the pipe name, so SendData needs only the text.
TEST_F(PipeTest, InstanceMethodSendsToItsPath) {
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  const TPBPipeClient client(kPipe);
  client.SendData(u"QUERY_BALANCE");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"QUERY_BALANCE"});
}

// MaxMessageBytes/2 + 1 units is two bytes over the limit; that text is dropped, and "next" shows
// the server still serves.
TEST_F(PipeTest, TextOneUnitTooLongIsNotDelivered) {
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  TPBPipeClient::SendData(kPipe, LongText(MaxMessageBytes / 2 + 1));
  TPBPipeClient::SendData(kPipe, u"next");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"next"});
}

// What the server makes of every kind of message a client can put on the wire.
struct RawCase {
  // Label shown through SCOPED_TRACE when a case fails.
  const char* name;
  // Bytes sent as one message; not necessarily whole UTF-16 units.
  std::vector<unsigned char> message;
  // True when the server must reply kAck; false when no reply may come.
  bool answered;
  // Text the handler must get, or nullopt when no handler call is expected.
  std::optional<std::u16string> delivered;
};

// An empty message is acknowledged without a handler call. {'A',0,'B'} has three bytes, so only
// one whole unit, u"A", is delivered. Exactly MaxMessageBytes is delivered; anything longer gets
// no reply and delivers nothing.
TEST_F(PipeTest, ServerAnswersEachMessageAsTheWireRulesSay) {
  const RawCase cases[] = {
      {"empty message: no handler, still answered", {}, true, std::nullopt},
      {"one code unit", {'A', 0}, true, u"A"},
      {"odd last byte dropped", {'A', 0, 'B'}, true, u"A"},
      {"largest message", Utf16Le(LongText(MaxMessageBytes / 2)), true, LongText(MaxMessageBytes / 2)},
      {"one unit too long: fails, no reply", Utf16Le(LongText(MaxMessageBytes / 2 + 1)), false,
       std::nullopt},
      {"far too long: fails, no reply", std::vector<unsigned char>(200000, 'x'), false, std::nullopt},
  };
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(kPipe);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(c.message));
    const auto reply = raw.Reply();
    if (c.answered) {
      EXPECT_EQ(reply, kAck);
    } else {
      EXPECT_FALSE(reply.has_value());
    }
    // The listener goes on: a marker text arrives right after what this case delivered.
    raw.Close();
    TPBPipeClient::SendData(kPipe, u"marker");
    auto expected = std::vector<std::u16string>{};
    if (c.delivered) expected.push_back(*c.delivered);
    expected.push_back(u"marker");
    EXPECT_EQ(recorder.Texts(), expected);
    // Cleared so each case compares only its own texts.
    recorder.Clear();
  }
}

// An empty text from the normal client reaches no handler; "next" proves the exchange did not stop
// the server.
TEST_F(PipeTest, EmptyTextCallsNoHandler) {
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  TPBPipeClient::SendData(kPipe, u"");
  TPBPipeClient::SendData(kPipe, u"next");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"next"});
}

// A client that connects and closes without sending a byte yields no handler call, and the server
// goes on to the next client.
TEST_F(PipeTest, ClientGoneBeforeSendingCountsAsNoMessage) {
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  {
    // Destroyed at the closing brace, before anything is sent.
    RawClient raw(kPipe);
    ASSERT_TRUE(raw.Connected());
  }
  TPBPipeClient::SendData(kPipe, u"next");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"next"});
}

// A throwing handler makes the server end that exchange without kAck, yet the next client is still
// served and recorded.
TEST_F(PipeTest, FailingHandlerFailsOnlyItsExchange) {
  Recorder recorder;
  TPBPipeServer server(kPipe, [&](const std::u16string& text) {
    if (text == u"boom") throw std::runtime_error("handler failed");
    recorder.Add(text);
  });
  // RawClient lets the test see that no reply came.
  RawClient raw(kPipe);
  ASSERT_TRUE(raw.Send(Utf16Le(u"boom")));
  EXPECT_FALSE(raw.Reply().has_value());
  TPBPipeClient::SendData(kPipe, u"next");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"next"});
}

// A server built without a handler still acknowledges and drops texts; SetOnReceivedData installs
// one later, and only texts after that are recorded.
TEST_F(PipeTest, WithoutHandlerTextsAreAnsweredAndDropped) {
  TPBPipeServer server(kPipe);
  {
    RawClient raw(kPipe);
    ASSERT_TRUE(raw.Send(Utf16Le(u"QUERY_BALANCE")));
    EXPECT_EQ(raw.Reply(), kAck);
  }
  Recorder recorder;
  server.SetOnReceivedData(recorder.Handler());
  TPBPipeClient::SendData(kPipe, u"later");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"later"});
}

// With no server, SendData creates nothing under Dir(). A server that has come and gone leaves its
// folder but no socket in it, and a later send still creates nothing there.
TEST_F(PipeTest, SendingWithoutServerLeavesNoTrace) {
  TPBPipeClient::SendData(kPipe, u"nobody listens");
  EXPECT_TRUE(std::filesystem::is_empty(Dir()));
  { TPBPipeServer gone(kPipe); }
  EXPECT_TRUE(InstanceSockets(kPipe).empty());
  // PipeFolder must exist here, because std::filesystem::is_empty throws on a missing path.
  EXPECT_TRUE(std::filesystem::is_empty(PipeFolder(kPipe)));
  TPBPipeClient::SendData(kPipe, u"nobody listens any more");
  EXPECT_TRUE(std::filesystem::is_empty(PipeFolder(kPipe)));
}

// Fakes a dead instance with a lock and a socket name that are plain one-byte files; the client
// gives up on it without delivering, and a new server removes both before serving.
TEST_F(PipeTest, LeftoversOfADeadServerAreSkippedAndRemoved) {
  const auto folder = PipeFolder(kPipe);
  std::filesystem::create_directory(folder);
  // 0770, since both client and server refuse a pipe folder others may write to.
  std::filesystem::permissions(folder, std::filesystem::perms(0770));
  std::ofstream(folder / "00000000deadbeef.lock").put('x');
  std::ofstream(folder / "00000000deadbeef.sock").put('x');
  TPBPipeClient::SendData(kPipe, u"lost");  // returns: the only instance is dead

  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  EXPECT_FALSE(std::filesystem::exists(folder / "00000000deadbeef.lock"));
  EXPECT_FALSE(std::filesystem::exists(folder / "00000000deadbeef.sock"));
  TPBPipeClient::SendData(kPipe, u"delivered");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"delivered"});
}

// The first text keeps the only instance busy for 30 ms after the second client
// has started; the second client waits for it. A heavily loaded machine can stretch
// 30 ms past the client's wait, so a lost text is tried again, twice at most.
bool SecondTextSurvivesAShortBusyServer() {
  Recorder recorder;
  Gate firstEntered, secondStarted;
  // The "first" handler opens firstEntered, waits until the main thread is about to send "second",
  // then stays busy 30 ms more.
  TPBPipeServer server(kPipe, [&](const std::u16string& text) {
    if (text == u"first") {
      firstEntered.Open();
      secondStarted.Wait();
      std::this_thread::sleep_for(30ms);
    }
    recorder.Add(text);
  });
  // On its own thread because SendData returns only after the handler has run, and this handler
  // waits on the main thread.
  std::thread first([] { TPBPipeClient::SendData(kPipe, u"first"); });
  // ADD_FAILURE rather than ASSERT, because gtest's ASSERT macros return from the function and
  // need it to return void.
  if (!firstEntered.Wait()) ADD_FAILURE() << "first text never arrived";
  // Opened just before sending, so the second client starts while the only instance is still busy.
  secondStarted.Open();
  TPBPipeClient::SendData(kPipe, u"second");
  first.join();
  // Order matters: "second" must follow "first" after waiting its turn.
  return recorder.Texts() == std::vector<std::u16string>{u"first", u"second"};
}

TEST_F(PipeTest, TextWaitingForAShortlyBusyServerIsDelivered) {
  bool delivered = false;
  // At most three attempts; the first that delivers both texts ends the loop.
  for (int attempt = 0; attempt < 3 && !delivered; ++attempt) {
    delivered = SecondTextSurvivesAShortBusyServer();
  }
  EXPECT_TRUE(delivered);
}

// The first handler blocks until released, longer than a client waits. The second SendData must
// return on its own within 2 s and its text is lost, while "third", sent after release, is
// delivered.
TEST_F(PipeTest, TextForAServerBusyBeyondTheWaitIsLost) {
  Recorder recorder;
  Gate firstEntered, release;
  TPBPipeServer server(kPipe, [&](const std::u16string& text) {
    if (text == u"first") {
      firstEntered.Open();
      release.Wait();
    }
    recorder.Add(text);
  });
  std::thread first([] { TPBPipeClient::SendData(kPipe, u"first"); });
  ASSERT_TRUE(firstEntered.Wait());
  // The second client gives up on its own while the server is still busy.
  auto second = std::async(std::launch::async, [] { TPBPipeClient::SendData(kPipe, u"second"); });
  // Checked before release, so a sender that waited for the server to free up would show as not
  // ready.
  const bool returned = second.wait_for(2s) == std::future_status::ready;
  release.Open();
  first.join();
  EXPECT_TRUE(returned);
  // Makes sure the second send has finished before "third" is sent, whether or not it returned in
  // time.
  second.wait();
  TPBPipeClient::SendData(kPipe, u"third");
  // "second" must be absent: it is not handled late once the server is free.
  EXPECT_EQ(recorder.Texts(), (std::vector<std::u16string>{u"first", u"third"}));
}

// Two servers share the name and so have two instance sockets; while one handler holds "hold",
// "other" must go to the other server. Which server gets "hold" is not fixed, so the checks accept
// either.
TEST_F(PipeTest, SecondServerOfTheNameTakesClientsTheFirstIsTooBusyFor) {
  Recorder first, second;
  Gate entered, release;
  // Builds a handler for a given Recorder; first and second are declared before a and b, so they
  // outlive both servers.
  const auto handler = [&](Recorder& recorder) {
    return [&](const std::u16string& text) {
      recorder.Add(text);
      if (text == u"hold") {
        entered.Open();
        release.Wait();
      }
    };
  };
  TPBPipeServer a(kPipe, handler(first));
  TPBPipeServer b(kPipe, handler(second));
  ASSERT_EQ(InstanceSockets(kPipe).size(), 2u);

  std::thread holder([] { TPBPipeClient::SendData(kPipe, u"hold"); });
  ASSERT_TRUE(entered.Wait());
  TPBPipeClient::SendData(kPipe, u"other");
  // Read while "hold" is still in its handler; the handler added it before blocking.
  const auto firstTexts = first.Texts();
  const auto secondTexts = second.Texts();
  release.Open();
  holder.join();
  // Decides afterwards which server took "hold", then requires the other one to have recorded only
  // "other".
  const bool holdOnFirst = firstTexts == std::vector<std::u16string>{u"hold"};
  EXPECT_EQ(holdOnFirst ? firstTexts : secondTexts, std::vector<std::u16string>{u"hold"});
  EXPECT_EQ(holdOnFirst ? secondTexts : firstTexts, std::vector<std::u16string>{u"other"});
}

// Destroying a second server of the name must not disturb the one that stays: all three texts
// arrive at it in order.
TEST_F(PipeTest, RemainingServerOfTheNameKeepsServing) {
  Recorder recorder;
  TPBPipeServer stays(kPipe, recorder.Handler());
  { TPBPipeServer leaves(kPipe); }
  for (const auto* text : {u"one", u"two", u"three"}) TPBPipeClient::SendData(kPipe, text);
  EXPECT_EQ(recorder.Texts(), (std::vector<std::u16string>{u"one", u"two", u"three"}));
}

// Runs the destructor on another thread so that a hang fails the 2 s check instead of blocking the
// test.
TEST_F(PipeTest, DestroyingAnIdleServerEndsAtOnce) {
  auto server = std::make_unique<TPBPipeServer>(kPipe);
  auto done = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

// Destruction waits for a running handler: not finished 30 ms after reset, finished within 2 s of
// release, and the client still receives kAck.
TEST_F(PipeTest, DestroyingTheServerLetsARunningExchangeFinish) {
  Gate entered, release;
  auto server = std::make_unique<TPBPipeServer>(kPipe, [&](const std::u16string&) {
    entered.Open();
    release.Wait();
  });
  RawClient raw(kPipe);
  ASSERT_TRUE(raw.Send(Utf16Le(u"QUERY_BALANCE")));
  ASSERT_TRUE(entered.Wait());
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(30ms), std::future_status::timeout);
  release.Open();
  EXPECT_EQ(destroyed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(raw.Reply(), kAck);
}

// A connected client that never sends does not keep the destructor waiting, and it gets no reply.
TEST_F(PipeTest, DestroyingTheServerAbandonsASilentClient) {
  auto server = std::make_unique<TPBPipeServer>(kPipe);
  RawClient raw(kPipe);
  ASSERT_TRUE(raw.Connected());
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(raw.Reply().has_value());
}

// The server throws std::system_error for a name it rejects, for a KIVO_PIPE_DIR that is a regular
// file and for an existing pipe folder others may write to.
TEST_F(PipeTest, ServerFailsWhenThePipeCannotBeCreated) {
  EXPECT_THROW(TPBPipeServer(u"no pipe name"), std::system_error);

  std::ofstream(Dir() / "file").put('x');
  ::setenv("KIVO_PIPE_DIR", (Dir() / "file").c_str(), 1);
  // Braces because TPBPipeServer(kPipe); would declare a variable named kPipe instead of
  // constructing a temporary.
  EXPECT_THROW(TPBPipeServer{kPipe}, std::system_error);

  ::setenv("KIVO_PIPE_DIR", Dir().c_str(), 1);
  std::filesystem::create_directory(PipeFolder(kPipe));
  std::filesystem::permissions(PipeFolder(kPipe), std::filesystem::perms(0777));
  EXPECT_THROW(TPBPipeServer{kPipe}, std::system_error);
}

using kivo::testing::kCannotBecomeNobody;
using testing::RunAsNobody;

// Needs root to switch to the nobody user. Checks that the folder is 0770 and the socket 0660,
// that nobody's connect fails with EACCES, and that the same attempt succeeds once the bits are
// widened.
TEST_F(PipeTest, OtherUsersCannotConnect) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root to "
                    "check that other users are refused";
  }
  // Only the pipe's own folder and socket may stand in the way.
  std::filesystem::permissions(Dir(), std::filesystem::perms(0755));
  Recorder recorder;
  TPBPipeServer server(kPipe, recorder.Handler());
  const auto folder = PipeFolder(kPipe);
  const auto sockets = InstanceSockets(kPipe);
  ASSERT_EQ(sockets.size(), 1u);
  // stat rather than std::filesystem so that the raw mode, set-id and sticky bits included, is
  // compared.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(::stat(sockets.front().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // Exit 0: refused; 1: connected and answered; other codes: the attempt broke down.
  // Everything is prepared before the fork: the child only makes system calls.
  const std::string path = sockets.front().string();
  const auto message = Utf16Le(u"intruder");
  const auto attempt = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes; the zero-initialised addr keeps a terminating NUL.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Only EACCES counts as refused; any other connect failure gives 2, so a missing socket
      // cannot pass as a refusal.
      return errno == EACCES ? 0 : 2;
    }
    unsigned char reply[4];
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the child; only a 4-byte reply
    // counts as answered.
    return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) > 0 &&
                   ::recv(fd, reply, sizeof reply, 0) == 4
               ? 1
               : 3;
  };
  const int refused = RunAsNobody(attempt);
  // RunAsNobody reports kCannotBecomeNobody when the switch itself fails, which skips the test
  // instead of failing it.
  if (refused == kCannotBecomeNobody) GTEST_SKIP() << "this system does not let root become nobody (65534)";
  EXPECT_EQ(refused, 0);
  // The owner is still served after the refused attempt.
  TPBPipeClient::SendData(kPipe, u"owner");
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"owner"});

  // With the access opened up the same attempt gets through, so it was the access that stopped it.
  std::filesystem::permissions(folder, std::filesystem::perms(0775));
  std::filesystem::permissions(sockets.front(), std::filesystem::perms(0666));
  EXPECT_EQ(RunAsNobody(attempt), 1) << "nobody must be able to reach " << Dir();
  // The intruder's text now reaches the handler, after the owner's.
  EXPECT_EQ(recorder.Texts(), (std::vector<std::u16string>{u"owner", u"intruder"}));
}

}  // namespace
}  // namespace kivo::pipes
