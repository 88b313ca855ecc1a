#include "platform/filelog/filelog.h"

#include "platform/codepage/codepage.h"
#include "platform/fstrust/fstrust.h"
#include "platform/logline/logline.h"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <typeinfo>
#include <utility>

namespace kivo::filelog {
namespace {

namespace fs = std::filesystem;

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

// The only place the temporary folder is read from the environment.
fs::path DefaultTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? fs::path(dir) : fs::path("/tmp");
}

fs::path RunningProgram() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("program") : exe;
}

// An open folder the log writes into; every file is reached relative to it.
struct CloseFolder {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using FolderHandle = std::unique_ptr<DIR, CloseFolder>;

int Fd(const FolderHandle& folder) { return ::dirfd(folder.get()); }

bool CanAddFiles(const FolderHandle& folder) {
  return ::faccessat(Fd(folder), ".", W_OK | X_OK, 0) == 0;
}

// The folder "LOG" in `parent` by the trust rules (made with `makeMode` when missing),
// when files can be added to it. One of our own that an earlier release left readable
// by more is narrowed to `makeMode`; one that others could write stays refused, as
// anything may have been put in it meanwhile.
FolderHandle OpenLogFolderIn(const fs::path& parent, fstrust::Rules rules, mode_t makeMode) {
  const fstrust::Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return {};
  rules.narrow = 0777 & ~makeMode & ~mode_t{0222};
  fstrust::Opened opened = fstrust::OpenFolderAt(above.get(), "LOG", rules, makeMode);
  if (!opened) return {};
  DIR* dir = ::fdopendir(opened.fd.get());
  if (dir == nullptr) return {};
  opened.fd.release();
  FolderHandle folder(dir);
  return CanAddFiles(folder) ? std::move(folder) : FolderHandle();
}

// The folder beside the program: the service's user's (or root's), for it and its group
// (0750).
FolderHandle OpenProgramFolder(const fs::path& programFolder) {
  return OpenLogFolderIn(programFolder, fstrust::Rules{.rootMayOwn = true}, 0750);
}

// The fallback lies where others may write: only a folder (not a link) of the running
// user that no one else may write is used (0700).
FolderHandle OpenPrivateFolder(const fs::path& tempDir) {
  return OpenLogFolderIn(tempDir, fstrust::Rules{}, 0700);
}

struct LogFolder {
  fs::path path;  // empty: no usable folder
  FolderHandle handle;
};

LogFolder OpenLogFolder(const fs::path& programPath, const fs::path& tempDir) {
  if (FolderHandle folder = OpenProgramFolder(programPath.parent_path()))
    return {programPath.parent_path() / "LOG", std::move(folder)};
  if (FolderHandle folder = OpenPrivateFolder(tempDir)) return {tempDir / "LOG", std::move(folder)};
  return {};
}

struct LocalStamp {
  std::tm tm{};
  int millis = 0;
};

LocalStamp ToLocal(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  LocalStamp stamp;
  stamp.millis = static_cast<int>((ms - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  ::localtime_r(&t, &stamp.tm);
  return stamp;
}

std::string DatedName(const std::string& program, const std::tm& tm) {
  char date[32];
  std::snprintf(date, sizeof date, ".%04d_%02d_%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return program + date;
}

std::string LinePrefix(const LocalStamp& stamp) {
  const std::tm& tm = stamp.tm;
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%ld#%04d-%02d-%02d %02d:%02d:%02d.%03d; ",
                static_cast<long>(::gettid()), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, stamp.millis);
  return prefix;
}

// A new log file starts by clearing out every "*.log" last written more than a day
// before now; younger files and other files stay.
void DeleteOldLogs(const FolderHandle& folder, std::chrono::system_clock::time_point now) {
  const auto limit = now - std::chrono::hours(24);
  ::rewinddir(folder.get());
  while (const dirent* entry = ::readdir(folder.get())) {
    if (fs::path(entry->d_name).extension() != ".log") continue;
    struct stat st {};
    if (::fstatat(Fd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written < limit) ::unlinkat(Fd(folder), entry->d_name, 0);
  }
}

// Opens `name` for appending: only a regular file of the running user (never a link),
// made 0640 (the service's user and group) whatever the umask; one of our own that an
// earlier release made wider is narrowed to that.
int OpenForAppend(const FolderHandle& folder, const std::string& name) {
  return fstrust::OpenFile(Fd(folder), name, O_WRONLY | O_APPEND | O_CREAT, 0640,
                           fstrust::Rules{.narrow = 0137})
      .fd.release();
}

void AppendLine(const FolderHandle& folder, const std::string& name, const std::string& line) {
  const int fd = OpenForAppend(folder, name);
  if (fd < 0) return;  // logging never fails its caller
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::string FailureClassName(const std::exception& e) {
  if (const auto* named = dynamic_cast<const NamedFailure*>(&e)) return named->ClassName();
  const char* raw = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : raw;
  std::free(demangled);
  return name;
}

FileLog::FileLog(Options options) : options_(std::move(options)) {
  if (options_.programPath.empty()) options_.programPath = RunningProgram();
  if (options_.tempDir.empty()) options_.tempDir = DefaultTempDir();
  if (!options_.clock) options_.clock = SystemClock();
}

void FileLog::Enable() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = true;
}

void FileLog::Disable() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
}

bool FileLog::Enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

fs::path FileLog::Folder() const {
  return OpenLogFolder(options_.programPath, options_.tempDir).path;
}

void FileLog::WriteDaily(std::u16string_view text) {
  WriteLine(fs::path(), text);
}

void FileLog::WriteException(std::u16string_view text, const std::exception& failure) {
  std::u16string line(text);
  line += u" Exception! ";
  line += codepage::Utf8ToUtf16(FailureClassName(failure));
  line += u": ";
  line += codepage::Utf8ToUtf16(failure.what());
  WriteLine(fs::path(options_.programPath.filename().string() + ".log"), line);
}

// An empty file name stands for the dated log, whose name follows the time of the write.
void FileLog::WriteLine(const fs::path& file, std::u16string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  const auto now = options_.clock->Now();
  const LocalStamp stamp = ToLocal(now);
  const fs::path name =
      file.empty() ? fs::path(DatedName(options_.programPath.filename().string(), stamp.tm))
                   : file;

  const LogFolder folder = OpenLogFolder(options_.programPath, options_.tempDir);
  if (!folder.handle) return;  // no folder to trust: the line is lost
  struct stat st {};
  if (::fstatat(Fd(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT)
    DeleteOldLogs(folder.handle, now);

  std::string line = LinePrefix(stamp);
  line += logline::Escape(codepage::Utf16ToUtf8(text));
  line += "\r\n";
  AppendLine(folder.handle, name.string(), line);
}

FileLog& ProcessLog() {
  static FileLog log;
  return log;
}

void EnableFileLog() { ProcessLog().Enable(); }
void DisableFileLog() { ProcessLog().Disable(); }
void WriteDailyLog(std::u16string_view text) { ProcessLog().WriteDaily(text); }
void WriteExceptionLog(std::u16string_view text, const std::exception& failure) {
  ProcessLog().WriteException(text, failure);
}

}  // namespace kivo::filelog
