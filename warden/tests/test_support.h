#pragma once
// Helpers of the host's tests: temporary folders, child processes, day-log and trace
// files, and waiting for a condition with a generous bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/testing/short_temp.h"

namespace kivo::warden::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const char* prefix = "warden_test_") {
    path_ = kivo::testing::MakeShortTempDir(prefix);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Polls `condition` every 10 ms for at most `bound`; true once it holds.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The lines of the day logs in `folder` ("YYYYMMDD.log"), as UTF-8 with the time stamp
// cut off ("[date time]-" removed) and the CR of CR LF dropped.
inline std::vector<std::string> DayLogLines(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (std::regex_match(entry.path().filename().string(), std::regex(R"(\d{8}\.log)")))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]-)");
  for (const auto& file : files) {
    for (std::string line : SplitLines(ReadFile(file))) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = codepage::Utf16ToUtf8(codepage::AnsiToUtf16(line));
      lines.push_back(std::regex_replace(line, stamp, ""));
    }
  }
  return lines;
}

// Only the messages of the located lines: "[level] [file] [n] text" -> "level|file|text".
inline std::vector<std::string> DayLogMessages(const fs::path& folder) {
  std::vector<std::string> out;
  static const std::regex located(R"(^\[([a-z]+)\] \[([^\]]*)\] \[\d+\] (.*)$)");
  for (const auto& line : DayLogLines(folder)) {
    std::smatch m;
    if (std::regex_match(line, m, located)) out.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
  }
  return out;
}

struct ProcessResult {
  int exitCode = -1;  // -1 when the process did not end by itself
  std::string out;
  std::string err;
};

// A child process: its own session (no controlling terminal, as in CI), standard input
// from /dev/null, standard output and standard error captured apart. `env` entries with
// an empty value are unset.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& cwd = "/") {
    int fds[2];
    int errFds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    if (::pipe2(errFds, O_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fds[1], 1);
      ::dup2(errFds[1], 2);
      for (const auto& [key, value] : env) {
        if (value.empty())
          ::unsetenv(key.c_str());
        else
          ::setenv(key.c_str(), value.c_str(), 1);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(errFds[1]);
    out_ = fds[0];
    err_ = errFds[0];
  }
  ~Child() {
    Kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  bool Running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  // Waits for the end and reads all output.
  ProcessResult Wait() {
    ProcessResult result;
    std::vector<pollfd> open;
    for (int fd : {out_, err_})
      if (fd >= 0) open.push_back({fd, POLLIN, 0});
    while (!open.empty()) {
      if (::poll(open.data(), open.size(), -1) < 0) break;
      for (std::size_t i = open.size(); i-- > 0;) {
        if (open[i].revents == 0) continue;
        char buffer[512];
        const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
        if (n > 0)
          (open[i].fd == out_ ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        else
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (!ended_ && pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
    }
    result.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return result;
  }

  void Kill() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  Child child(argv, env);
  return child.Wait();
}

inline void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace kivo::warden::testing

namespace kivo::warden::testing {

// Asks the child to end (SIGTERM) and waits for it.
inline void Terminate(Child& child) {
  if (child.Running()) ::kill(child.pid(), SIGTERM);
  child.Wait();
}

}  // namespace kivo::warden::testing
