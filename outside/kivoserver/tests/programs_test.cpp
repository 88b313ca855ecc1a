// kivo-server-sim and kivo-server-ctl run as programs, with the SDK as the application.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/kivosdk/kivosdk.h"
#include "platform/msgloop/msgloop.h"

namespace {

using Json = nlohmann::json;
using namespace kivo::kivosdk;
using namespace std::string_literals;

// Outcome of one finished program run; status is -1 both when a signal ended the program and when
// waitpid failed, since ExitStatus maps any non-normal exit to -1.
struct Output {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string text; // standard output and error together
};

// Only a normal exit yields a status, so a test that expects 0 after SIGTERM also proves the
// program handled the signal rather than died of it.
int ExitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

// Starts `args[0]` by path with both standard output and standard error sent to `outFd`; the
// caller owns `outFd` and must close its own copy.
pid_t Spawn(const std::vector<std::string>& args, int outFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The argv pointers point into `args`, so `args` must outlive this call; the child uses them
  // before exec.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(outFd, STDERR_FILENO);
    // execv does no PATH search, so args[0] must be a path; 127 tells a failed exec apart from the
    // program's own statuses 0, 1 and 2.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Reads until end of file, or until `line` is true and a newline came; bounded by 10 s.
std::string ReadFrom(int fd, bool line) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is recomputed each pass, so the 10 s bound covers the whole read and not
    // each chunk; on timeout the partial text is returned.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // In line mode a single byte is read at a time so nothing past the first newline is taken from
    // the pipe; SimProcess::Rest later reads what follows.
    ssize_t n = read(fd, chunk, line ? 1 : sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (line && text.back() == '\n') break;
  }
  return text;
}

// Spawns the program and collects everything it prints until it closes its output, then reaps it.
Output RunProgram(std::vector<std::string> args) {
  int fds[2];
  // O_CLOEXEC keeps the pipe from leaking into other children; the dup2 copies in Spawn are not
  // close-on-exec and survive exec.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = Spawn(args, fds[1]);
  // Unless the parent closes its write end, end of file never comes and ReadFrom waits the full 10
  // s.
  close(fds[1]);
  Output out;
  out.text = ReadFrom(fds[0], false);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  out.status = ExitStatus(wstatus);
  return out;
}

// A kivo-server-sim child that stays running; its ports are learned from its first printed line,
// and its output pipe stays open for Rest.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extra) {
    std::vector<std::string> args = {KIVO_SERVER_SIM};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_ = Spawn(args, fds[1]);
    close(fds[1]);
    out_ = fds[0];
    // Blocks until the simulator has printed its first line, so once construction returns the
    // simulator is already listening.
    firstLine_ = ReadFrom(out_, true);
    unsigned port = 0, control = 0;
    // When the line does not match, as with "cannot listen", both ports stay 0, and tests assert
    // Port() is nonzero before using it.
    if (std::sscanf(firstLine_.c_str(), "listening %u control %u", &port, &control) == 2) {
      port_ = static_cast<std::uint16_t>(port);
      controlPort_ = static_cast<std::uint16_t>(control);
    }
  }
  // pid_ is -1 once Wait has reaped the child, so a process waited for explicitly is neither
  // signalled nor reaped twice.
  ~SimProcess() {
    if (pid_ > 0) Terminate();
    close(out_);
  }
  // SIGTERM, then the exit status.
  int Terminate() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return ExitStatus(wstatus);
  }
  // What the program printed after its first line, up to its exit.
  std::string Rest() { return ReadFrom(out_, false); }

  const std::string& FirstLine() const { return firstLine_; }
  std::uint16_t Port() const { return port_; }
  // Returned as text because its only use is as a command-line argument to kivo-server-ctl.
  std::string ControlPort() const { return std::to_string(controlPort_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string firstLine_;
  std::uint16_t port_ = 0;
  std::uint16_t controlPort_ = 0;
};

// Runs kivo-server-ctl against this simulator; the control port goes before the command's own
// arguments.
Output Ctl(const SimProcess& sim, std::vector<std::string> args) {
  std::vector<std::string> all = {KIVO_SERVER_CTL, "--control-port", sim.ControlPort()};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all);
}

Json CtlJson(const SimProcess& sim, std::vector<std::string> args) {
  Output out = Ctl(sim, args);
  EXPECT_EQ(out.status, 0) << out.text;
  // The parse does not throw; invalid output becomes a discarded value, which the next expectation
  // reports together with the printed text.
  Json reply = Json::parse(out.text, nullptr, false);
  EXPECT_FALSE(reply.is_discarded()) << out.text;
  return reply;
}

// `status` is the expected exit status and `says` a substring expected somewhere in the combined
// output.
struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string says;
};

TEST(ProgramsTest, HelpAndBadCommandLines) {
  const std::string sim = KIVO_SERVER_SIM;
  const std::string ctl = KIVO_SERVER_CTL;
  // Status 2 marks a command-line error, 1 a failure after the arguments were accepted (as binding
  // to an IPv6 address), and 0 help.
  const std::vector<CommandLineCase> cases = {
      {{sim, "--help"}, 0, "Usage: kivo-server-sim"},
      {{ctl, "--help"}, 0, "Usage: kivo-server-ctl"},
      {{sim, "--port", "70000"}, 2, "bad port: 70000"},
      {{sim, "--bogus", "1"}, 2, "unknown option: --bogus"},
      {{sim, "--port"}, 2, "missing value"},
      {{sim, "--bind", "::1", "--port", "0", "--control-port", "0"}, 1, "not an IPv4 address"},
      {{ctl}, 2, "no command"},
      {{ctl, "frobnicate"}, 2, "unknown command: frobnicate"},
      {{ctl, "send", "--count", "3"}, 2, "does not apply to send"},
      {{ctl, "results", "extra"}, 2, "unexpected argument: extra"},
      {{ctl, "fail"}, 2, "name the call"},
      {{ctl, "fail", "StartApp", "--hr", "zz"}, 2, "bad code: zz"},
      {{ctl, "--control-port", "0", "status"}, 2, "bad control port"},
  };
  for (const auto& c : cases) {
    Output out = RunProgram(c.args);
    SCOPED_TRACE(out.text);
    EXPECT_EQ(out.status, c.status);
    EXPECT_NE(out.text.find(c.says), std::string::npos);
  }
}

TEST(ProgramsTest, SimulatorDrivenByCtlWithTheSdkAsApplication) {
  // Port 0 for both lets the system choose free ports; the enterprise options shape the document
  // GetEnterpriseInfo checks below.
  SimProcess sim({"--port", "0", "--control-port", "0", "--enterprise-number", "8001234", "--short-name",
                  "Brenvale", "--server-version", "3.0.7"});
  ASSERT_NE(sim.Port(), 0) << sim.FirstLine();

  // Before any application is started, send fails with status 1 rather than a usage error.
  Output refused = Ctl(sim, {"send", "--msg", "x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.text.find("no started application"), std::string::npos) << refused.text;

  auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
  auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  ASSERT_EQ(root->SetServerPort(sim.Port()), S_OK);
  std::u16string text;
  ASSERT_EQ(root->GetEnterpriseInfo(&text), S_OK);
  EXPECT_EQ(text, u"<EnterpriseInfo EnterpriseNumber=\"8001234\" EnterpriseShortName=\"Brenvale\"/>");
  std::shared_ptr<IKivoSAPISmsObj> sms;
  ASSERT_EQ(root->GetSmsObj(&sms), S_OK);
  ASSERT_EQ(sms->AppGUID(u"{97801eca-0e36-0224-5b5f-7515906904da}"), S_OK);
  ASSERT_EQ(sms->RegisterApp(), S_OK);
  // The password is one NUL character; the "apps" record below checks that it reaches the
  // simulator intact rather than being cut at the NUL.
  ASSERT_EQ(sms->StartApp(u"\0"s, 4), S_OK);
  std::vector<std::u16string> event;
  // The sink is connected after StartApp, before any event is raised, so the event below has a
  // handler to reach.
  TKivoSAPISmsObj sink;
  sink.OnSendSmsMessage = [&](TKivoSAPISmsObj&, const std::u16string& a, const std::u16string& b,
                              const std::u16string& c, const std::u16string& d, const std::u16string& e) {
    event = {a, b, c, d, e};
  };
  ASSERT_EQ(sink.ConnectTo(sms), S_OK);

  Json sent = CtlJson(sim, {"send", "--sender", "zhang", "--sms-sender", "8001", "--mobiles",
                            "13800000000;13900000000", "--msg", "明天见", "--cookie", "k1"});
  EXPECT_EQ(sent["raised"], 1);
  // The event reaches the connection before this reply; the call still returns its own answer
  // while the event waits to be dispatched.
  ASSERT_EQ(root->GetServerVersion(&text), S_OK);  // answered after the event
  EXPECT_EQ(text, u"3.0.7");
  // Dispatches the queued event to the sink on this thread; until then `event` stays empty.
  queue->RunUntilIdle();
  EXPECT_EQ(event, (std::vector<std::u16string>{u"zhang", u"8001", u"13800000000;13900000000", u"明天见", u"k1"}));
  // The handler has returned, so its acknowledgement goes out on the connection ahead of this
  // call, which is why "results" below counts one delivered.
  ASSERT_EQ(root->GetServerVersion(&text), S_OK);  // sent after the acknowledgement

  ASSERT_EQ(sms->ReSendSmsMessage(u"zhang", u"k1", u"<Result><Item Mobile=\"13800000000\" Result=\"ok\"/></Result>"), S_OK);
  ASSERT_EQ(sms->SendMoSmsMessage(u"13700000000", u"8001234", u"收到", u"#0"), S_OK);
  Json results = CtlJson(sim, {"results"})["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["cookie"], "k1");
  EXPECT_EQ(results[0]["xml"], "<Result><Item Mobile=\"13800000000\" Result=\"ok\"/></Result>");
  // The same "results" command also carries the delivered and pending counters of raised events.
  Json events = CtlJson(sim, {"results"});
  EXPECT_EQ(events["delivered"], 1);
  EXPECT_EQ(events["pending"], 0);
  Json mo = CtlJson(sim, {"mo"})["mo"];
  ASSERT_EQ(mo.size(), 1u);
  EXPECT_EQ(mo[0]["msg"], "收到");
  Json apps = CtlJson(sim, {"apps"})["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["appGuid"], "{97801eca-0e36-0224-5b5f-7515906904da}");
  EXPECT_EQ(apps[0]["password"], "\0"s);

  // The injected code is what the next GetServerVersion returns; it is used only as an opaque
  // value passed through.
  CtlJson(sim, {"fail", "GetServerVersion", "--hr", "0x80070005"});
  EXPECT_EQ(root->GetServerVersion(&text), static_cast<HRESULT>(0x80070005u));
  // An event still unhandled when the connection goes is reported undelivered.
  CtlJson(sim, {"send", "--msg", "lost", "--cookie", "k2"});
  // "drop" closes the SDK connection while the "lost" event is unacknowledged, so that event turns
  // undelivered.
  EXPECT_EQ(CtlJson(sim, {"drop"})["dropped"], 1);
  Json undelivered = CtlJson(sim, {"results"})["undelivered"];
  ASSERT_EQ(undelivered.size(), 1u);
  EXPECT_EQ(undelivered[0]["cookie"], "k2");
  EXPECT_EQ(undelivered[0]["reason"], "connection closed");
  // After the drop this root stays disconnected; neither "stop" nor "start" below restores it.
  EXPECT_EQ(root->GetServerVersion(&text), KIVO_E_DISCONNECTED);
  CtlJson(sim, {"stop"});
  EXPECT_EQ(CtlJson(sim, {"status"})["listening"], false);
  EXPECT_EQ(root->GetServerVersion(&text), KIVO_E_DISCONNECTED);
  auto fresh = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  ASSERT_EQ(fresh->SetServerPort(sim.Port()), S_OK);
  // While not listening, a root that never connected reports unreachable rather than disconnected.
  EXPECT_EQ(fresh->GetServerVersion(&text), KIVO_E_UNREACHABLE);
  CtlJson(sim, {"start"});
  EXPECT_EQ(fresh->GetServerVersion(&text), S_OK);
  EXPECT_EQ(root->GetServerVersion(&text), KIVO_E_DISCONNECTED);

  sink.Disconnect();
  EXPECT_EQ(sim.Terminate(), 0);
}

TEST(ProgramsTest, RestartedProcessIsReachedAgainOnItsPort) {
  auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--port", "0", "--control-port", "0"});
  const std::uint16_t port = first->Port();
  ASSERT_NE(port, 0) << first->FirstLine();

  // A second simulator on a port already taken must fail to start; Wait, not Terminate, since it
  // exits on its own with status 1.
  SimProcess clash({"--port", std::to_string(port), "--control-port", "0"});
  EXPECT_EQ(clash.Wait(), 1);
  EXPECT_NE(clash.FirstLine().find("cannot listen"), std::string::npos) << clash.FirstLine();

  auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  root->SetServerPort(port);
  std::u16string version;
  ASSERT_EQ(root->GetServerVersion(&version), S_OK);

  // "quit" ends the process as cleanly as SIGTERM.
  EXPECT_EQ(Ctl(*first, {"quit"}).status, 0);
  EXPECT_EQ(first->Wait(), 0);
  first.reset();
  // Asked twice: a disconnected root keeps reporting disconnected and does not reconnect when
  // called again.
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_DISCONNECTED);
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_DISCONNECTED);

  SimProcess second({"--port", std::to_string(port), "--control-port", "0"});
  ASSERT_EQ(second.Port(), port) << second.FirstLine();
  // Even with a simulator listening again on the same port, the old root does not come back; only
  // a new root reaches it.
  EXPECT_EQ(root->GetServerVersion(&version), KIVO_E_DISCONNECTED);  // the old root stays lost
  root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  root->SetServerPort(port);
  EXPECT_EQ(root->GetServerVersion(&version), S_OK);
  EXPECT_EQ(second.Terminate(), 0);
}

TEST(ProgramsTest, LogOptionWritesOneLinePerCall) {
  SimProcess sim({"--port", "0", "--control-port", "0", "--log"});
  ASSERT_NE(sim.Port(), 0) << sim.FirstLine();
  auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  root->SetServerPort(sim.Port());
  std::u16string version;
  ASSERT_EQ(root->GetServerVersion(&version), S_OK);
  root.reset();
  EXPECT_EQ(Ctl(sim, {"quit"}).status, 0);
  // Read before Wait: the log ends when the exiting process closes its output.
  std::string log = sim.Rest();
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(log.find("session 1 connected"), std::string::npos) << log;
  EXPECT_NE(log.find("session 1 GetServerVersion {} -> 0x00000000"), std::string::npos) << log;
  EXPECT_NE(log.find("control quit"), std::string::npos) << log;
}

// kivo-server-ctl prints every result, also more than one reply of the simulator holds.
TEST(ProgramsTest, CtlResultsPrintsEveryResultPastOneReply) {
  // 7500 results of about 170 bytes each are more than one reply frame carries, so kivo-server-ctl
  // must page.
  constexpr std::size_t kResults = 7500;
  SimProcess sim({"--port", "0", "--control-port", "0"});
  ASSERT_NE(sim.Port(), 0) << sim.FirstLine();
  auto root = CoKivoSAPIRootObj::Create(std::chrono::seconds(5));
  ASSERT_EQ(root->SetServerPort(sim.Port()), S_OK);
  std::shared_ptr<IKivoSAPISmsObj> sms;
  ASSERT_EQ(root->GetSmsObj(&sms), S_OK);
  const std::u16string xml =
      u"<Result><Item Mobile=\"13800000000\" bSuccess=\"1\" Result=\"发送失败！发送超时，请联系管理员\"/></Result>";
  for (std::size_t i = 0; i < kResults; ++i) {
    const std::string cookie = "c" + std::to_string(i);
    // The cookies are ASCII, so copying them char by char into a u16string keeps them unchanged.
    ASSERT_EQ(sms->ReSendSmsMessage(u"8001", std::u16string(cookie.begin(), cookie.end()), xml), S_OK);
  }
  struct Case {
    std::vector<std::string> args;
    std::size_t first;
  } cases[] = {{{"results"}, 0}, {{"results", "--since", "6000"}, 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Json reply = CtlJson(sim, c.args);
    ASSERT_EQ(reply["results"].size(), kResults - c.first);
    EXPECT_EQ(reply["results"][0]["cookie"], "c" + std::to_string(c.first));
    EXPECT_EQ(reply["results"].back()["cookie"], "c" + std::to_string(kResults - 1));
    EXPECT_EQ(reply["total"], kResults);
  }
  // A negative since is rejected by kivo-server-ctl as a usage error, status 2.
  Output bad = Ctl(sim, {"results", "--since", "-1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.text.find("bad since"), std::string::npos) << bad.text;
  EXPECT_EQ(sim.Terminate(), 0);
}

}  // namespace
