#include "platform/filelog/filelog.h"

#include "platform/codepage/codepage.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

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

// The folder exists (made when missing) and lines can be added to it.
bool UsableFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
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
void DeleteOldLogs(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const auto limit = now - std::chrono::hours(24);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".log") continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written < limit) ::unlink(file.c_str());
  }
}

void AppendLine(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
  const fs::path beside = options_.programPath.parent_path() / "LOG";
  if (UsableFolder(beside)) return beside;
  const fs::path temp = options_.tempDir / "LOG";
  UsableFolder(temp);  // a failure here shows when the line cannot be written
  return temp;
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

  const fs::path folder = Folder();
  const fs::path target = folder / name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) DeleteOldLogs(folder, now);

  std::string line = LinePrefix(stamp);
  line += codepage::Utf16ToUtf8(text);
  line += "\r\n";
  AppendLine(target, line);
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
