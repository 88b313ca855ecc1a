#pragma once
// The gateway service's log files.
//
// Folder: "LOG" beside the program, a folder (not a link) of the running user or root
// that group and others may not write (made 0750 when missing), else "LOG" in the
// temporary folder, used only when it is a folder of the running user that no one else
// may write (made 0700 when missing); with neither, lines are lost. Dated log:
// "<program file name>.yyyy_mm_dd.log"; exception log: "<program file name>.log", both
// made 0640; only a regular file of the running user is written (a link in a file's
// place is refused). A folder or file of our own that an earlier release left readable
// by more is narrowed to those modes when opened. Line: thread id, "#",
// "yyyy-mm-dd hh:nn:ss.zzz; ", text (CR and LF in it written as "\r" and "\n", other
// control characters as "\xhh"), CR LF,
// all UTF-8. Each line opens, appends and closes the file under the log's lock.
// Before a file is created, every "*.log" of the folder last written more than 24 hours
// ago is deleted. Lines written while the log is disabled are dropped.
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::filelog {

// Wall-clock time source; tests pass a clock they set.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
std::shared_ptr<const Clock> SystemClock();

// A failure that carries the class name its handlers log ("EOleException", ...).
class NamedFailure : public std::runtime_error {
 public:
  NamedFailure(std::string className, const std::string& message)
      : std::runtime_error(message), className_(std::move(className)) {}
  const std::string& ClassName() const { return className_; }

 private:
  std::string className_;
};

// The class name logged for a failure: NamedFailure's own, else the demangled type name.
std::string FailureClassName(const std::exception& e);

struct Options {
  std::filesystem::path programPath;  // empty: the running program (/proc/self/exe)
  std::filesystem::path tempDir;      // empty: TMPDIR, else /tmp
  std::shared_ptr<const Clock> clock; // null: SystemClock()
};

class FileLog {
 public:
  explicit FileLog(Options options = {});
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  void Enable();
  void Disable();
  bool Enabled() const;

  void WriteDaily(std::u16string_view text);
  // text, " Exception! ", class name, ": ", message
  void WriteException(std::u16string_view text, const std::exception& failure);

  // The folder lines go to (resolved on each write, as the folder may vanish); empty
  // when neither folder may be used.
  std::filesystem::path Folder() const;

 private:
  void WriteLine(const std::filesystem::path& file, std::u16string_view text);

  Options options_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

// The process's log, which the service's entry points below write to.
FileLog& ProcessLog();
void EnableFileLog();
void DisableFileLog();
void WriteDailyLog(std::u16string_view text);
void WriteExceptionLog(std::u16string_view text, const std::exception& failure);

}  // namespace kivo::filelog
