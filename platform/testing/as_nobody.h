#pragma once
// Test support: acting as another local user. Running as root, a test forks and the child
// becomes nobody (uid and gid 65534; no supplementary groups unless given) for the attempt
// it makes.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace kivo::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// Exit code of the child when it could not become nobody.
inline constexpr int kCannotBecomeNobody = 90;
// Exit code of the child when the attempt threw: it must never unwind into the test runner,
// which would go on with the remaining tests in the child.
inline constexpr int kChildThrew = 91;

// A child process that runs `attempt` (returning an exit code, 0..89) as nobody with the
// supplementary `groups`, beside the test. Prepare everything before: the child makes only
// plain calls, no assertions.
class AsNobody {
 public:
  template <typename Attempt>
  explicit AsNobody(Attempt attempt, const std::vector<gid_t>& groups = {}) : pid_(::fork()) {
    if (pid_ == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNoGroup) != 0 ||
          ::setuid(kNobody) != 0)
        ::_exit(kCannotBecomeNobody);
      int code = kChildThrew;
      try {
        code = attempt();
      } catch (...) {
      }
      ::_exit(code);
    }
  }
  ~AsNobody() { Wait(); }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

  // The child's exit code; kCannotBecomeNobody when the switch failed, kChildThrew when
  // the attempt threw, -1 when the child did not end normally.
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      result_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return result_;
  }

 private:
  pid_t pid_;
  int result_ = -1;
};

// Runs `attempt` as nobody (with the supplementary `groups`) in a child process and returns
// its exit code.
template <typename Attempt>
int RunAsNobody(Attempt attempt, const std::vector<gid_t>& groups = {}) {
  return AsNobody(attempt, groups).Wait();
}

// For the other user's attempt: makes the new file `path` (never one that is there) holding
// `bytes`, with `mode`. 0 when done, 1 when not.
inline int PlantFile(const char* path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return 1;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written ? 0 : 1;
}

}  // namespace kivo::testing
