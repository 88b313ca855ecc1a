#pragma once
// The day log of the quota programs: one text file per process, named by the date on
// which the process first logged, beside the process's executable: "yyyymmdd.log" for the
// folder's owner, "yyyymmdd.<user>.log" for any other user. Lines are written in
// the ANSI code page and end in CR LF (a CR or LF inside a text is written as "\r" or
// "\n", another control character as "\xhh"; a newline ending it leaves an empty line).
// Each write opens, appends and closes the file, using only a regular file of the running
// user (never a link, a FIFO or another user's file: the line is lost then).
//
// Wide texts are UTF-16. In narrow formats %s takes a narrow text; in wide formats %s
// takes a wide text and %S a narrow one (see printf.h).
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

namespace kivo::daylog {

// A re-entrant lock, as the quota programs' critical sections are.
using CriticalSection = std::recursive_mutex;

// Enters the section on construction and leaves it on destruction.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection* section) : section_(section) { section_->lock(); }
  ~ScopedLock() { section_->unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection* section_;
};

// The process-wide logger lock: serialises the writer's creation and every whole write.
CriticalSection& LoggerLock();

// Where a located message comes from; built from literals right before each call.
struct LogLocation {
  const char* level;  // "info" or "error"
  const char* file;   // ".\\Name" of the calling source file, without extension
  int line;
};

// Full path of the running process's executable (native file-system bytes). When
// KIVO_EXE_DIR is set its value stands for the executable's folder.
std::string ExecutablePath();

// The folder part of an executable path, with its trailing '/'; "/" when there is none.
std::string DirectoryOf(const std::string& exePath);

class FileLogger {
 public:
  // The writer of this process: file in the executable's folder, named by today.
  FileLogger();
  // A writer for the executable at `exePath`, its file named by the local date of `created`.
  FileLogger(const std::string& exePath, std::time_t created);

  // Appends one line holding `text` up to its first NUL; false when the file cannot be opened.
  bool Write(const std::string& text) const;
  // Converts to the ANSI code page, then Write.
  bool WriteW(const std::u16string& text) const;

  // Formatting; a format the routine rejects raises FormatError.
  static void Format(std::string& out, const char* format, va_list args);
  static void FormatW(std::u16string& out, const char16_t* format, va_list args);

  // The day-log file (native file-system bytes); fixed when the writer is made.
  const std::string path;
};

// The process's writer, or null before EnsureFileLogger succeeded.
FileLogger* Instance();

// Creates the process's writer once; true when it exists afterwards.
bool EnsureFileLogger();

// Plain formatted line. False for a null format or when no writer exists yet;
// otherwise the result of Write. Formatting errors pass to the caller.
bool Log(const char* format, ...);
void LogV(const char* format, va_list args);
void LogWV(const char16_t* format, va_list args);

// Located messages: "[level] [file] [line] " and the formatted message. False for a
// null format or when the message could not be composed (then the fallback line is
// written); true otherwise, also when the file could not be written. Never throw.
bool LogAtW(const LogLocation& location, const char16_t* format, ...);
bool LogAt(const LogLocation& location, const char* format, ...);

}  // namespace kivo::daylog
