#include "platform/fstrust/fstrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

namespace kivo::fstrust {
namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string ErrnoText(int err) { return std::strerror(err); }

Opened Refuse(std::string reason) { return {Fd(), std::move(reason)}; }

std::string OwnerProblem(const struct stat& st, const Rules& rules) {
  const uid_t self = ::geteuid();
  if (st.st_uid == self || (rules.rootMayOwn && st.st_uid == 0)) return {};
  return "it is owned by uid " + std::to_string(st.st_uid) + ", not by the running user (uid " +
         std::to_string(self) + ")" + (rules.rootMayOwn ? " or root" : "");
}

// A folder above: root's, ours or `alsoTrusted`'s, and open to others only with the sticky
// bit.
std::string AboveProblem(int fd, const std::string& path, uid_t alsoTrusted) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot read the folder above it, " + path + ": " + ErrnoText(errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != alsoTrusted)
    return "the folder above it, " + path + ", is owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "other users may write the folder above it, " + path + ", which has no sticky bit";
  return {};
}

// Why the last part `name` in `dirFd` could not be opened as a folder.
std::string OpenFolderProblem(int dirFd, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "it is a link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  }
  return "cannot open it: " + ErrnoText(err);
}

// mkdirat with exactly `mode` (plus a setgid bit handed on by the parent); true when this
// call made it.
bool MakeAt(int dirFd, const std::string& name, mode_t mode, std::string& reason) {
  if (::mkdirat(dirFd, name.c_str(), mode) == 0) return true;
  if (errno != EEXIST) reason = ErrnoText(errno);
  return false;
}

bool SetMadeMode(int fd, mode_t mode, std::string& reason) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
      ::fchmod(fd, (st.st_mode & S_ISGID) | (mode & 07777)) != 0) {
    reason = "cannot set the mode of the folder it made";
    return false;
  }
  return true;
}

// Takes `bits` away from the mode of `fd` when it is ours and has any of them.
std::string Narrow(int fd, mode_t bits) {
  struct stat st {};
  if (bits == 0) return {};
  if (::fstat(fd, &st) != 0) return "cannot read it: " + ErrnoText(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & bits) == 0) return {};
  if (::fchmod(fd, st.st_mode & 07777 & ~bits) != 0) return "cannot narrow its mode: " + ErrnoText(errno);
  return {};
}

constexpr int kPassFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

// How a walk goes down.
struct Walk {
  bool check = false;                  // check each folder passed through
  uid_t alsoTrusted = ::geteuid();     // may own a folder passed through, besides root and us
  std::optional<mode_t> make;          // makes missing folders with this mode
  bool toFile = false;                 // the last part is a file (followed when a link), not a folder
};

// The parts of `path`, first to last.
std::deque<std::string> Parts(const fs::path& path) {
  std::deque<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    std::string step = part.string();
    if (!step.empty() && step != ".") parts.push_back(std::move(step));
  }
  return parts;
}

// Down from the root to the absolute `path`, one part at a time and never through a link
// unchecked: a link is read only once the folder holding it has passed, and its target is
// walked the same way. Every part is a folder, checked as such, unless `toFile`: the last
// part is then opened O_PATH and the caller checks what it is. Folders are only passed
// through, so search access is enough.
Opened WalkTo(const fs::path& path, const Walk& walk) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Refuse("cannot open /: " + ErrnoText(errno));
  fs::path walked = "/";
  std::deque<std::string> parts = Parts(path);
  int links = 0;
  if (walk.check)
    if (std::string p = AboveProblem(dir.get(), walked, walk.alsoTrusted); !p.empty()) return Refuse(p);
  while (!parts.empty()) {
    const std::string step = std::move(parts.front());
    parts.pop_front();
    const bool last = walk.toFile && parts.empty();
    const fs::path here = step == ".." ? walked.parent_path() : walked / step;
    bool made = false;
    if (walk.make && !last && step != "..") {
      std::string reason;
      made = MakeAt(dir.get(), step, *walk.make, reason);
      if (!reason.empty()) return Refuse("cannot create the folder above it, " + here.string() + ": " + reason);
    }
    // A folder made here is read as well, to set its mode whatever the umask.
    Fd next(::openat(dir.get(), step.c_str(), made ? kFolderFlags : kPassFlags));
    if (!next) {
      if (last) return Refuse("cannot open it: " + ErrnoText(errno));
      return Refuse("cannot open the folder above it, " + here.string() + ": " +
                    (errno == ELOOP ? std::string("it changed into a link") : ErrnoText(errno)));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Refuse("cannot read " + here.string() + ": " + ErrnoText(errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Refuse("too many links on the way to it, at " + here.string());
      // In a folder open to all (sticky), anyone may have made a link of that name.
      if (walk.check && st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != walk.alsoTrusted)
        return Refuse("the link " + here.string() + " on the way to it is owned by uid " + std::to_string(st.st_uid));
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target - 1);
      if (n <= 0) return Refuse("cannot read the link " + here.string() + ": " + ErrnoText(errno));
      const fs::path to(std::string(target, static_cast<std::size_t>(n)));
      std::deque<std::string> more = Parts(to);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (to.is_absolute()) {
        dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked = "/";
      }
      continue;
    }
    if (last) return {std::move(next), {}};
    if (!S_ISDIR(st.st_mode)) return Refuse("the folder above it, " + here.string() + ", is not a folder");
    if (made) {
      std::string reason;
      if (!SetMadeMode(next.get(), *walk.make, reason)) return Refuse(reason + " above it, " + here.string());
    }
    if (walk.check)
      if (std::string p = AboveProblem(next.get(), here.string(), walk.alsoTrusted); !p.empty()) return Refuse(p);
    dir = std::move(next);
    walked = here;
  }
  return {std::move(dir), {}};
}

// `path` made absolute (from the working folder) and normal, without a trailing slash.
std::optional<fs::path> Absolute(const std::string& path, std::string& reason) {
  fs::path full = fs::path(path).lexically_normal();
  if (full.is_relative()) {
    std::error_code ec;
    full = (fs::current_path(ec) / full).lexically_normal();
    if (ec) {
      reason = "cannot find the working folder: " + ec.message();
      return std::nullopt;
    }
  }
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

std::string CheckFolder(int fd, const Rules& rules) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot read it: " + ErrnoText(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (std::string owner = OwnerProblem(st, rules); !owner.empty()) return owner;
  if ((st.st_mode & S_IWOTH) != 0 && !(rules.sharedWithSticky && (st.st_mode & S_ISVTX) != 0))
    return rules.sharedWithSticky ? "other users may write it and it has no sticky bit"
                                  : "other users may write it";
  if ((st.st_mode & S_IWGRP) != 0 && !rules.groupMayWrite &&
      !(rules.sharedWithSticky && (st.st_mode & S_ISVTX) != 0))
    return "its group may write it";
  return {};
}

namespace {

// CheckEntries for the folder `fd`, whose entries are named with `prefix`.
std::string EntriesProblem(int fd, const Rules& rules, const std::string& prefix, int depthLeft) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* list = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (list == nullptr) {
    if (copy >= 0) ::close(copy);
    return "its entries cannot be read";
  }
  ::rewinddir(list);  // the copy shares the read position with `fd`
  std::string found;
  while (const dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string what = prefix + name + " in it";
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      found = what + " cannot be read";
    } else if (!OwnerProblem(st, rules).empty()) {
      found = what + " is owned by uid " + std::to_string(st.st_uid);
    } else if (!S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode) &&
               ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !rules.groupMayWrite))) {
      found = what + " may be written by other users";
    } else if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
      found = what + " has other names (hard links)";
    } else if (S_ISDIR(st.st_mode)) {
      if (depthLeft <= 0) {
        found = what + " lies too deep";
      } else {
        Opened sub = OpenFolderAt(fd, name, rules);
        found = !sub ? what + ": " + sub.reason : EntriesProblem(sub.fd.get(), rules, prefix + name + "/", depthLeft - 1);
      }
    }
    if (!found.empty()) break;
  }
  ::closedir(list);
  return found;
}

}  // namespace

std::string CheckEntries(int fd, const Rules& rules, int depth) { return EntriesProblem(fd, rules, "", depth); }

Opened OpenFolder(const std::string& path, const Rules& rules, std::optional<Make> make) {
  if (path.empty()) return Refuse("no folder named");
  std::string reason;
  const std::optional<fs::path> full = Absolute(path, reason);
  if (!full) return Refuse(reason);
  if (*full == full->root_path()) {
    Fd fd(::open("/", kFolderFlags));
    if (!fd) return Refuse("cannot open it: " + ErrnoText(errno));
    if (std::string problem = CheckFolder(fd.get(), rules); !problem.empty()) return Refuse(problem);
    return {std::move(fd), {}};
  }
  const std::string name = full->filename().string();
  if (name == "." || name == "..") return Refuse("it names no folder of its own");
  // The folder above, then the last part: what is checked is what is used.
  Walk walk;
  walk.check = rules.checkAbove;
  if (make) walk.make = make->aboveMode;
  Opened above = WalkTo(full->parent_path(), walk);
  if (!above) return above;
  return OpenFolderAt(above.fd.get(), name, rules, make ? std::optional<mode_t>(make->mode) : std::nullopt);
}

std::string ProgramProblem(const std::string& path, uid_t runAs) {
  std::string reason;
  const std::optional<fs::path> full = Absolute(path, reason);
  if (!full) return reason;
  Walk walk;
  walk.check = true;
  walk.alsoTrusted = runAs;
  walk.toFile = true;
  Opened file = WalkTo(*full, walk);
  if (!file) return file.reason;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return "cannot read it: " + ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != runAs)
    return "it is owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0) return "other users may write it";
  if ((st.st_mode & S_IWGRP) != 0) return "its group may write it";
  return {};
}

Opened OpenFolderAt(int dirFd, const std::string& name, const Rules& rules,
                    std::optional<mode_t> makeMode) {
  bool made = false;
  if (makeMode) {
    std::string reason;
    made = MakeAt(dirFd, name, *makeMode, reason);
    if (!reason.empty()) return Refuse("cannot create it: " + reason);
  }
  Fd fd(::openat(dirFd, name.c_str(), kFolderFlags));
  // A folder we may search but not list still serves for opening its files by name.
  if (!fd && errno == EACCES && !made) fd = Fd(::openat(dirFd, name.c_str(), kPassFlags | O_DIRECTORY));
  if (!fd) return Refuse(OpenFolderProblem(dirFd, name, errno));
  if (made) {
    std::string reason;
    if (!SetMadeMode(fd.get(), *makeMode, reason)) return Refuse(reason);
  }
  if (std::string problem = Narrow(fd.get(), rules.narrow); !problem.empty()) return Refuse(problem);
  if (std::string problem = CheckFolder(fd.get(), rules); !problem.empty()) return Refuse(problem);
  return {std::move(fd), {}};
}

Opened OpenFile(int dirFd, const std::string& name, int flags, mode_t createMode,
                const Rules& rules) {
  const bool create = (flags & O_CREAT) != 0;
  Fd fd;
  bool made = false;
  const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
    // Made here (O_EXCL) or there already: only then is it known whose mode to set.
    if (create) {
      fd = Fd(::openat(dirFd, name.c_str(), base | O_CREAT | O_EXCL, createMode));
      if (fd) {
        made = true;
        break;
      }
      if (errno != EEXIST || (flags & O_EXCL) != 0) return Refuse("cannot create it: " + ErrnoText(errno));
    }
    fd = Fd(::openat(dirFd, name.c_str(), base));
    if (!fd && errno == ENOENT) {
      if (!create) return {};
      continue;  // removed meanwhile: make it
    }
    if (!fd) {
      if (errno == ELOOP) return Refuse("it is a link");
      return Refuse("cannot open it: " + ErrnoText(errno));
    }
  }
  if (!fd) return Refuse("cannot open it: it keeps changing");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Refuse("cannot read it: " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Refuse("it is not a regular file");
  if (made) {
    if (::fchmod(fd.get(), createMode & 07777) != 0) return Refuse("cannot set its mode: " + ErrnoText(errno));
    st.st_mode = (st.st_mode & ~mode_t{07777}) | (createMode & 07777);
  }
  if (std::string owner = OwnerProblem(st, rules); !owner.empty()) return Refuse(owner);
  if (st.st_nlink != 1) return Refuse("it has " + std::to_string(st.st_nlink) + " names (hard links)");
  if (std::string problem = Narrow(fd.get(), rules.narrow); !problem.empty()) return Refuse(problem);
  if (st.st_uid == ::geteuid()) st.st_mode &= ~rules.narrow;
  if ((st.st_mode & S_IWOTH) != 0) return Refuse("other users may write it");
  if ((st.st_mode & S_IWGRP) != 0 && !rules.groupMayWrite) return Refuse("its group may write it");
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0)
    return Refuse("cannot empty it: " + ErrnoText(errno));
  return {std::move(fd), {}};
}

bool ReplaceFile(int dirFd, const std::string& name, std::string_view text, mode_t mode,
                 std::string& reason) {
  const std::string temp = name + ".tmp";
  Fd fd;
  for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
    fd = Fd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    const int err = errno;
    // A leftover of a write that died (or something planted): the name is ours to reuse.
    if (!fd && err == EEXIST && attempt == 0 && ::unlinkat(dirFd, temp.c_str(), 0) == 0) continue;
    if (!fd) {
      reason = "cannot write " + temp + ": " + ErrnoText(err);
      return false;
    }
  }
  bool ok = ::fchmod(fd.get(), mode & 07777) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (::close(fd.release()) != 0) ok = false;
  if (!ok || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    reason = "cannot write " + name + ": " + ErrnoText(errno);
    ::unlinkat(dirFd, temp.c_str(), 0);
    return false;
  }
  ::fsync(dirFd);
  return true;
}

}  // namespace kivo::fstrust
