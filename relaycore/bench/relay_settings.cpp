// relay-settings: writes and reads keys of the gateway group's setting.dat, the way the
// panel does, so that scripts can prepare an account (the password stored protected).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/profile/profile.h"
#include "relaycore/settings.h"

namespace {

constexpr const char* kUsage = R"(Usage: relay-settings FILE [KEY=VALUE ...] [--password-stdin] [--show]

Writes each KEY=VALUE into section LOGIN of FILE (an INI file, created when missing);
--password-stdin reads the password from the first line of standard input (on a
terminal: a prompt, not echoed) and stores it protected for this machine
(KIVO_MACHINE_DIR), as the panel does. The password is never taken on the command line,
where every local user could read it in the process list. --show prints the eight keys
as the service reads them (the password as "***" when it is set, and whether it is
stored protected).
A changed SMS_SERVER_ADDR or USERNAME, or a password given, also writes VALID=1 (the
service dials the gateway again at its next start), unless VALID is given as well.
)";

int Usage(const std::string& error) {
  std::cerr << "relay-settings: " << error << "\n" << kUsage;
  return 2;
}

// Holds the signals that end the program (Ctrl+C, kill, a hang-up) and turns the
// terminal's echo off, in that order; gives both back at the end. A held signal is
// watched through a descriptor, so the echo is back before it takes effect.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    ::sigemptyset(&ending_);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaddset(&ending_, signal);
    ::sigprocmask(SIG_BLOCK, &ending_, &previous_);
    signals_ = ::signalfd(-1, &ending_, SFD_CLOEXEC);
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~QuietTerminal() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (signals_ >= 0) ::close(signals_);
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    if (caught_ != 0) ::raise(caught_);  // now with the echo back
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // The typed line (without its line end); nothing when the input ends first or a
  // signal came.
  std::optional<std::string> ReadLine() {
    std::string line;
    for (;;) {
      pollfd watched[2] = {{fd_, POLLIN, 0}, {signals_, POLLIN, 0}};
      if (::poll(watched, signals_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (signals_ >= 0 && (watched[1].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          caught_ = static_cast<int>(info.ssi_signo);
        return std::nullopt;
      }
      char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  int fd_;
  sigset_t ending_{};
  sigset_t previous_{};
  int signals_ = -1;
  int caught_ = 0;
  termios saved_{};
  bool active_ = false;
};

std::string WithoutCr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The first line of standard input (without its line end), after a prompt on a
// terminal; nothing when the input ends before any character or line end. The echo is
// off before the prompt shows, so nothing typed after it can show.
std::optional<std::string> ReadPassword() {
  if (::isatty(STDIN_FILENO)) {
    QuietTerminal quiet(STDIN_FILENO);
    std::cerr << "Password: " << std::flush;
    std::optional<std::string> line = quiet.ReadLine();
    if (line) return WithoutCr(std::move(*line));
    return std::nullopt;
  }
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  return WithoutCr(std::move(line));
}

}  // namespace

int main(int argc, char** argv) {
  using kivo::codepage::Utf16ToUtf8;
  using kivo::codepage::Utf8ToUtf16;
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 2) return Usage("no file");

  // The whole command line is checked, and the password read, before anything is written.
  // Writes follow the command line's order; nullopt stands for the password.
  using Value = std::pair<std::u16string, std::u16string>;
  std::vector<std::optional<Value>> writes;
  bool password = false;
  bool show = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--show") {
      show = true;
    } else if (arg == "--password-stdin") {
      if (!password) writes.push_back(std::nullopt);
      password = true;
    } else if (arg == "--password" || arg.starts_with("--password=")) {
      return Usage("a password on the command line shows in the process list: give it on "
                   "standard input with --password-stdin");
    } else {
      const auto eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("not KEY=VALUE: " + arg);
      std::u16string key = Utf8ToUtf16(arg.substr(0, eq));
      // The file's keys ignore case and blanks at their ends: "password" is PASSWORD too.
      if (kivo::profile::SameName(key, kivo::relay::keys::kPassword))
        return Usage("give the password with --password-stdin");
      writes.emplace_back(Value{std::move(key), Utf8ToUtf16(arg.substr(eq + 1))});
    }
  }

  kivo::relay::SettingsFile file(argv[1]);
  try {
    std::optional<std::string> secret;
    if (password && !(secret = ReadPassword())) {
      std::cerr << "relay-settings: no password on standard input\n";
      return 1;
    }
    // As in the panel, a changed gateway address, account or password lets the service
    // dial again after a refused login (VALID=1), unless the command line sets VALID itself.
    namespace keys = kivo::relay::keys;
    bool accountChanged = false;
    bool validGiven = false;
    for (const auto& write : writes) {
      if (!write) {
        file.WritePassword(Utf8ToUtf16(*secret));
        accountChanged = true;
        continue;
      }
      const std::u16string& key = write->first;
      if (kivo::profile::SameName(key, keys::kValid)) validGiven = true;
      if ((kivo::profile::SameName(key, keys::kSmsServerAddr) || kivo::profile::SameName(key, keys::kUserName)) &&
          file.ReadString(key, u"") != write->second)
        accountChanged = true;
      file.WriteString(key, write->second);
    }
    if (accountChanged && !validGiven) file.WriteBool(keys::kValid, true);
    if (show) {
      const kivo::relay::TLoginInfo info = file.Load();
      const std::u16string stored = file.ReadString(kivo::relay::keys::kPassword, u"");
      std::cout << "SDK_SERVER_ADDR=" << Utf16ToUtf8(info.SdkServerAddr) << "\n"
                << "SDK_SERVER_PORT=" << info.SdkServerPort << "\n"
                << "SMS_SERVER_ADDR=" << Utf16ToUtf8(info.SmsServerAddr) << "\n"
                << "USERNAME=" << Utf16ToUtf8(info.UserName) << "\n"
                << "PASSWORD=" << (info.Password.empty() ? "" : "***")
                << (stored.empty() || stored == info.Password ? "" : " (stored protected)") << "\n"
                << "KIVONUMBER=" << Utf16ToUtf8(info.KivoNumber) << "\n"
                << "VALID=" << (info.Valid ? 1 : 0) << "\n"
                << "SHORT_NAME=" << Utf16ToUtf8(info.ShortName) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "relay-settings: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
