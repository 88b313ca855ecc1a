#pragma once
// Opening folders and files that another local user might control.
//
// The rules, the same for every layer:
//   - A folder or file is used only when it belongs to the running user (or to root, where
//     the caller allows it) and no one else may write it: others never, the group only
//     where the caller allows it. A folder open to others passes only where the caller
//     allows a shared folder and it has the sticky bit.
//   - With `checkAbove`, every folder above it must belong to root or the running user and
//     may be writable by group or others only with the sticky bit, so no one else can
//     swap it out. Links above the last part are followed one part at a time as the walk
//     meets them, so the folder holding a link is checked before the link is taken; a link
//     as the last part is refused. Folders above are only passed through (O_PATH), so one
//     that may be searched but not read (0711) will do; so will such a folder itself, whose
//     descriptor then only serves to open what lies in it by name.
//   - Files are opened relative to a checked folder descriptor, never through a link
//     (O_NOFOLLOW), never blocking on a FIFO (O_NONBLOCK, cleared once a regular file is
//     seen), and only a regular file with one name (a hard link of someone else's file
//     shares its owner but not its purpose) is accepted.
//   - Whatever is made gets its mode explicitly, whatever the umask; a setgid bit that a
//     folder hands on to a new folder is kept.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::fstrust {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Who besides the running user may own or write what is opened.
struct Rules {
  bool rootMayOwn = false;           // root may own it too
  bool groupMayWrite = false;        // its group may write it
  bool sharedWithSticky = false;     // folders: others may write it when it has the sticky bit
  bool checkAbove = false;           // folders: check every folder above it as well
  mode_t narrow = 0;                 // bits taken away from a folder or file of our own that has
                                     // them (made wider by an earlier release) before the checks
};

// The policies, by name: each layer says which one it applies.
namespace policy {
// Only the running user owns it and may write it: a private folder or file.
inline constexpr Rules kPrivate{};
// Root's or the running user's, and no one else may write it: a folder or file root may
// trust.
inline constexpr Rules kRootTrusts{.rootMayOwn = true};
// Root's or the running user's, and only its one group may write it besides: a folder or
// file shared with one group.
inline constexpr Rules kSharedWithGroup{.rootMayOwn = true, .groupMayWrite = true};
// A folder shared with one group, or open to all users with the sticky bit, where no one
// may take away or replace what another made.
inline constexpr Rules kSharedSticky{.rootMayOwn = true, .groupMayWrite = true, .sharedWithSticky = true};
}  // namespace policy

// `rules`, with every folder above checked too.
constexpr Rules CheckingAbove(Rules rules) {
  rules.checkAbove = true;
  return rules;
}

// `rules`, taking `bits` away from a folder or file of our own first.
constexpr Rules Narrowing(Rules rules, mode_t bits) {
  rules.narrow = bits;
  return rules;
}

// A descriptor, or why there is none.
struct Opened {
  Fd fd;
  std::string reason;
  explicit operator bool() const { return static_cast<bool>(fd); }
};

// How missing folders are made.
struct Make {
  mode_t mode;               // the folder itself
  mode_t aboveMode = 0755;   // missing folders above it
};

// Opens the folder `path` (relative to the working folder when not absolute) and checks it
// by `rules`; with `make`, missing folders are made first. A folder that was there keeps
// its mode.
Opened OpenFolder(const std::string& path, const Rules& rules,
                  std::optional<Make> make = std::nullopt);

// The folder `name` inside the open folder `dirFd`; `makeMode` makes it when missing.
Opened OpenFolderAt(int dirFd, const std::string& name, const Rules& rules,
                    std::optional<mode_t> makeMode = std::nullopt);

// The file `name` inside the open folder `dirFd`. `flags` are open(2) access flags
// (O_RDONLY, O_WRONLY|O_APPEND, O_RDWR|O_CREAT, ...); with O_CREAT a new file gets exactly
// `createMode`. A missing file without O_CREAT gives no descriptor and an empty reason.
Opened OpenFile(int dirFd, const std::string& name, int flags, mode_t createMode,
                const Rules& rules);

// Replaces `name` in `dirFd` with `text` at once: a new file of `mode` is written beside it
// (never through a link), synced and renamed over it. False with a reason when it fails;
// the old file then stays as it was.
bool ReplaceFile(int dirFd, const std::string& name, std::string_view text, mode_t mode,
                 std::string& reason);

// A program root may run (or any account other than the program file's owner): why the
// program file `path` may not be run as `runAs`, or loaded by a process of that account;
// empty when it may. The file and every folder above it must belong to root, the running
// user or `runAs`, and neither the file nor any folder may be writable by group or others
// (a folder with the sticky bit aside), so no one else can replace it.
std::string ProgramProblem(const std::string& path, uid_t runAs);

// Why something in the open folder `fd`, or in a folder in it (down to `depth` levels),
// breaks `rules`: an entry of an owner they do not allow, one its group or others may write
// where they do not allow it (links and sockets aside, whose modes mean nothing), or a file
// with more than one name. Empty when nothing does.
std::string CheckEntries(int fd, const Rules& rules, int depth = 4);

// Why the open folder `fd` breaks `rules` (its own checks only, not those above it);
// empty when it does not.
std::string CheckFolder(int fd, const Rules& rules);

}  // namespace kivo::fstrust
