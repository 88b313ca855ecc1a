// relay-settings takes the account password from standard input or a terminal prompt,
// never from its command line (which every local user can read in the process list).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage/codepage.h"
#include "relaycore/settings.h"
#include "platform/testing/short_temp.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads `fd` until it ends or `until` shows up (empty: until it ends), at most 10 s.
void ReadInto(int fd, std::string& text, const std::string& until = "") {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Points into `args`, which must outlive the result.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(RELAY_SETTINGS_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program run with pipes on its standard input and output (standard error joined).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const auto argv = Argv(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(RELAY_SETTINGS_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // Gives `input` and ends standard input, then waits for the end.
  int Finish(const std::string& input) {
    if (!input.empty() && ::write(in_, input.data(), input.size()) < 0) return -1;
    ::close(in_);
    in_ = -1;
    ReadInto(out_, output);
    ended_ = true;
    return ExitCode(pid_);
  }
  std::string output;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ended_ = false;
};

class RelaySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kivo::testing::MakeShortTempDir("relay-settings-");
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ / "setting.dat";
    ::setenv("KIVO_MACHINE_DIR", (dir_ / "machine").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::u16string StoredPassword() const { return kivo::relay::SettingsFile(file_).Load().Password; }

  fs::path dir_, file_;
};

TEST_F(RelaySettingsTest, ThePasswordComesFromStandardInputNotTheCommandLine) {
  const std::string secret = "s3cret=with blanks";
  Child run({file_.string(), "USERNAME=ent", "--password-stdin", "VALID=1", "--show"});
  ASSERT_GT(run.Pid(), 0);
  // While it waits for the password, the process list shows nothing of it.
  const fs::path proc = "/proc/" + std::to_string(run.Pid()) + "/cmdline";
  std::string cmdline;
  for (int i = 0; i < 500 && cmdline.find("--password-stdin") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until its exec
    cmdline = ReadFile(proc);
  }
  ASSERT_NE(cmdline.find("--password-stdin"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);

  ASSERT_EQ(run.Finish(secret + "\n"), 0) << run.output;
  EXPECT_EQ(StoredPassword(), kivo::codepage::Utf8ToUtf16(secret));
  EXPECT_NE(run.output.find("PASSWORD=*** (stored protected)"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("s3cret"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(file_).find("s3cret"), std::string::npos) << "stored in clear";
  EXPECT_EQ(kivo::relay::SettingsFile(file_).Load().UserName, u"ent");
}

// The old form and a missing password are refused before anything is written.
TEST_F(RelaySettingsTest, APasswordOnTheCommandLineOrNoPasswordIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {{"USERNAME=ent", "--password", "secret"}, "", "--password-stdin"},
      {{"USERNAME=ent", "--password=secret"}, "", "--password-stdin"},
      {{"USERNAME=ent", "PASSWORD=secret"}, "", "--password-stdin"},
      // The file's keys ignore case and blanks at their ends: so does the refusal.
      {{"USERNAME=ent", "password=secret"}, "", "--password-stdin"},
      {{"USERNAME=ent", " PassWord\t=secret"}, "", "--password-stdin"},
      {{"USERNAME=ent", "--password-stdin"}, "", "no password on standard input"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{file_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child run(args);
    EXPECT_NE(run.Finish(c.input), 0) << c.args.back();
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(file_)) << c.args.back();
  }
}

// After a refused login (VALID=0) a new gateway address, account or password lets the
// service dial again, as the panel's edits do; other keys and an unchanged value do not.
TEST_F(RelaySettingsTest, AChangedGatewayAccountMakesTheSettingsValidAgain) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool valid;
  };
  const Case cases[] = {
      {{"USERNAME=new"}, "", true},
      {{"SMS_SERVER_ADDR=10.0.0.6"}, "", true},
      {{" username =new"}, "", true},
      {{"--password-stdin"}, "fixed\n", true},
      {{"USERNAME=old"}, "", false},
      {{"SMS_SERVER_ADDR=10.0.0.5", "SDK_SERVER_PORT=9006"}, "", false},
      {{"USERNAME=new", "VALID=0"}, "", false},
  };
  for (const Case& c : cases) {
    {
      const kivo::relay::SettingsFile refused(file_);
      refused.WriteString(kivo::relay::keys::kSmsServerAddr, u"10.0.0.5");
      refused.WriteString(kivo::relay::keys::kUserName, u"old");
      refused.WriteBool(kivo::relay::keys::kValid, false);
    }
    std::vector<std::string> args{file_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child run(args);
    ASSERT_EQ(run.Finish(c.input), 0) << run.output;
    EXPECT_EQ(kivo::relay::SettingsFile(file_).Load().Valid, c.valid) << c.args.front();
    fs::remove(file_);
  }
}

// On a terminal it prompts and does not echo what is typed.
TEST_F(RelaySettingsTest, OnATerminalItPromptsWithoutEcho) {
  const std::vector<std::string> args{file_.string(), "--password-stdin"};
  const auto argv = Argv(args);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execv(RELAY_SETTINGS_BIN, argv.data());
    ::_exit(127);
  }
  std::string screen;
  ReadInto(master, screen, "Password: ");
  ASSERT_NE(screen.find("Password: "), std::string::npos) << screen;
  const std::string typed = "typed-secret\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ReadInto(master, screen);
  ::close(master);
  EXPECT_EQ(ExitCode(pid), 0) << screen;
  EXPECT_EQ(screen.find("typed-secret"), std::string::npos) << "echoed: " << screen;
  EXPECT_EQ(StoredPassword(), u"typed-secret");
}

// Waits (at most 10 s) until `pid` sits in the system call `number` on descriptor `fd`;
// false when it does not, or /proc does not tell.
bool BlockedIn(pid_t pid, long number, int fd) {
  const std::string want = std::to_string(number) + " 0x" + std::to_string(fd) + " ";
  const fs::path proc = "/proc/" + std::to_string(pid) + "/syscall";
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(proc).starts_with(want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Echoes(int terminal) {
  termios t{};
  return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// A terminal pair whose far end becomes the controlling terminal of a child.
struct Terminal {
  Terminal() { ok = ::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0; }
  ~Terminal() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // In the child: a session of its own on this terminal, standard input and output on it.
  void TakeInChild() const {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
  }
  bool ok = false;
  int master = -1, slave = -1;
};

// relay-settings reading a password for `file` on `tty`, its standard error on `errFd`.
pid_t PromptOn(const Terminal& tty, int errFd, const fs::path& file) {
  const std::vector<std::string> args{file.string(), "--password-stdin"};
  const auto argv = Argv(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    tty.TakeInChild();
    ::dup2(errFd, 2);
    ::execv(RELAY_SETTINGS_BIN, argv.data());
    ::_exit(127);
  }
  return pid;
}

// The prompt must not show while what is typed would still be echoed: with the prompt's
// write held up (standard error is a full pipe), the terminal is already quiet.
TEST_F(RelaySettingsTest, EchoIsOffBeforeThePromptShows) {
  Terminal tty;
  ASSERT_TRUE(tty.ok);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(err[1], block.data(), block.size()) > 0) {
  }
  while (::write(err[1], block.data(), 1) > 0) {
  }
  ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0);  // the child's write blocks
  ASSERT_TRUE(Echoes(tty.slave));
  const pid_t pid = PromptOn(tty, err[1], file_);
  ASSERT_GE(pid, 0);
  ::close(err[1]);
  if (!BlockedIn(pid, SYS_write, 2)) {
    ::kill(pid, SIGKILL);
    ExitCode(pid);
    ::close(err[0]);
    GTEST_SKIP() << "cannot see from /proc where the program waits";
  }
  EXPECT_FALSE(Echoes(tty.slave)) << "the prompt is written while the terminal still echoes";

  ASSERT_EQ(::fcntl(err[0], F_SETFL, 0), 0);
  std::string prompt;
  ReadInto(err[0], prompt, "Password: ");
  EXPECT_NE(prompt.find("Password: "), std::string::npos);
  const std::string typed = "typed-secret\n";
  ASSERT_EQ(::write(tty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ReadInto(err[0], prompt);
  ::close(err[0]);
  EXPECT_EQ(ExitCode(pid), 0);
  EXPECT_TRUE(Echoes(tty.slave)) << "echo not given back";
  EXPECT_EQ(StoredPassword(), u"typed-secret");
}

// Ended by a signal at the prompt, it gives the terminal its echo back.
TEST_F(RelaySettingsTest, ASignalAtThePromptGivesTheEchoBack) {
  struct Case {
    const char* what;
    int signal;
    bool typed;  // Ctrl+C on the terminal, else kill(2)
  };
  for (const Case c : {Case{"Ctrl+C typed", SIGINT, true}, Case{"SIGINT sent", SIGINT, false},
                       Case{"SIGTERM sent", SIGTERM, false}}) {
    SCOPED_TRACE(c.what);
    const int signal = c.signal;
    Terminal tty;
    ASSERT_TRUE(tty.ok);
    const pid_t pid = PromptOn(tty, tty.slave, file_);
    ASSERT_GE(pid, 0);
    // Prompted and quiet: waiting for the password.
    std::string screen;
    ReadInto(tty.master, screen, "Password: ");
    ASSERT_NE(screen.find("Password: "), std::string::npos) << screen;
    for (int i = 0; i < 1000 && Echoes(tty.slave); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(Echoes(tty.slave));
    if (c.typed) {
      ASSERT_EQ(::write(tty.master, "\x03", 1), 1);
    } else {
      ASSERT_EQ(::kill(pid, signal), 0);
    }
    EXPECT_EQ(ExitCode(pid), 128 + signal);
    EXPECT_TRUE(Echoes(tty.slave)) << "left the terminal without echo";
    EXPECT_FALSE(fs::exists(file_));
  }
}

}  // namespace
