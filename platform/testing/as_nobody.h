#pragma once
// Test support: acting as another local user. Running as root, a test forks and the child
// becomes nobody (uid and gid 65534, no supplementary groups) for the attempt it makes.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// Exit code of the child when it could not become nobody.
inline constexpr int kCannotBecomeNobody = 90;

// Runs `attempt` (returning an exit code, 0..89) in a child process as nobody and returns
// its exit code; kCannotBecomeNobody when the switch failed, -1 when the child did not end
// normally. Prepare everything before: the child should only make system calls.
template <typename Attempt>
int RunAsNobody(Attempt attempt) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)
      ::_exit(kCannotBecomeNobody);
    ::_exit(attempt());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kivo::testing
