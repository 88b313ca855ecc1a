#include "warden/daylog/daylog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/fstrust/fstrust.h"
#include "platform/logline/logline.h"
#include "warden/daylog/printf.h"

namespace kivo::daylog {
namespace {

CriticalSection g_loggerLock;
std::atomic<FileLogger*> g_instance{nullptr};

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The running user's name as a file-name part: its login name when that is plain, else
// its number.
std::string UserPart() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      found->pw_name[0] != '\0' && found->pw_name[0] != '.') {
    const std::string name = found->pw_name;
    const bool plain = name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                       std::string::npos;
    if (plain) return name;
  }
  return std::to_string(uid);
}

// The day file "yyyymmdd.log" belongs to the folder's owner; any other user (root too)
// writes "yyyymmdd.<user>.log" beside it. A file is written only by its own user, so in
// a folder that others may write, whoever logs first would otherwise take the day's file
// from everyone else.
std::string FileNameFor(const std::string& exePath, std::time_t created) {
  std::tm tm = LocalTime(created);
  char date[32];
  std::snprintf(date, sizeof date, "%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  const std::string folder = DirectoryOf(exePath);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return folder + date + ".log";
  return folder + date + "." + UserPart() + ".log";
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Other users may write the program's folder: only a regular file of the running user
// is written (made 0644 when missing), opened without following a link and without
// waiting on a FIFO, which would hold the logger lock and every thread that logs.
fstrust::Fd OpenDayFile(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = path.substr(0, slash + 1);
  const fstrust::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  fstrust::Rules rules;
  rules.narrow = S_IWGRP | S_IWOTH;  // others never write into our lines
  return fstrust::OpenFile(dir.get(), path.substr(slash + 1), O_WRONLY | O_APPEND | O_CREAT, 0644,
                           rules)
      .fd;
}

// The fallback line's format, in the ANSI code page.
const std::string& FallbackFormat() {
  static const std::string text = codepage::Utf16ToAnsi(
      u"[fatal] [%s] [%d] 记录日志时发生错误，请检查格式字符串和参数类型是否正确!");
  return text;
}

void WriteFallback(const LogLocation& location) {
  try {
    Log(FallbackFormat().c_str(), location.file ? location.file : "", location.line);
  } catch (...) {
  }
}

template <typename CharT>
std::basic_string<CharT> LocatedFormat(const LogLocation& location, const CharT* format) {
  std::string prefix = "[";
  prefix += location.level ? location.level : "";
  prefix += "] [";
  prefix += location.file ? location.file : "";
  prefix += "] [";
  prefix += std::to_string(location.line);
  prefix += "] ";
  std::basic_string<CharT> out;
  for (char c : prefix) {
    // Each byte becomes the character of the same value; the texts are ASCII.
    CharT ch = static_cast<CharT>(static_cast<unsigned char>(c));
    out.push_back(ch);
    if (c == '%') out.push_back(ch);
  }
  out += format;
  return out;
}

}  // namespace

CriticalSection& LoggerLock() { return g_loggerLock; }

std::string ExecutablePath() {
  std::string exe;
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) exe.assign(buffer, static_cast<std::size_t>(n));
  if (const char* dir = std::getenv("KIVO_EXE_DIR"); dir && *dir) {
    std::string name = exe.substr(exe.find_last_of('/') == std::string::npos
                                      ? 0
                                      : exe.find_last_of('/') + 1);
    std::string folder = dir;
    if (folder.back() != '/') folder += '/';
    return folder + name;
  }
  return exe;
}

std::string DirectoryOf(const std::string& exePath) {
  std::size_t slash = exePath.find_last_of('/');
  if (slash == std::string::npos) return "/";
  return exePath.substr(0, slash + 1);
}

FileLogger::FileLogger() : FileLogger(ExecutablePath(), std::time(nullptr)) {}

FileLogger::FileLogger(const std::string& exePath, std::time_t created)
    : path(FileNameFor(exePath, created)) {}

bool FileLogger::Write(const std::string& text) const {
  ScopedLock lock(&g_loggerLock);
  const fstrust::Fd file = OpenDayFile(path);
  if (!file) return false;
  const int fd = file.get();
  std::tm tm = LocalTime(std::time(nullptr));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%d-%02d-%02d %02d:%02d:%02d]-", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  // One entry, one line without terminal controls: CR, LF and the other control
  // characters inside the text are escaped. A newline that ends the text forges nothing
  // and stays a line end (text mode: CR LF), leaving an empty line.
  std::string_view body(text.c_str());
  const bool endsInNewline = !body.empty() && body.back() == '\n';
  if (endsInNewline) body.remove_suffix(1);
  line += logline::Escape(body);
  if (endsInNewline) line += "\r\n";
  line += "\r\n";
  WriteAll(fd, line);
  return true;
}

bool FileLogger::WriteW(const std::u16string& text) const {
  std::string narrow;
  try {
    narrow = codepage::Utf16ToAnsi(text);  // as long as the code page makes it
  } catch (...) {
    narrow.clear();  // a failed conversion writes the line with an empty text
  }
  return Write(narrow);
}

void FileLogger::Format(std::string& out, const char* format, va_list args) {
  out = VFormatNarrow(format, args);
}

void FileLogger::FormatW(std::u16string& out, const char16_t* format, va_list args) {
  out = VFormatWide(format, args);
}

FileLogger* Instance() { return g_instance.load(std::memory_order_acquire); }

bool EnsureFileLogger() {
  if (Instance()) return true;
  ScopedLock lock(&g_loggerLock);
  if (!g_instance.load(std::memory_order_relaxed)) {
    FileLogger* writer = nullptr;
    try {
      writer = new FileLogger();
    } catch (const std::bad_alloc&) {
      writer = nullptr;
    }
    g_instance.store(writer, std::memory_order_release);
  }
  return Instance() != nullptr;
}

bool Log(const char* format, ...) {
  if (!format) return false;
  FileLogger* writer = Instance();
  if (!writer) return false;
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    FileLogger::Format(text, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return writer->Write(text);
}

void LogV(const char* format, va_list args) {
  EnsureFileLogger();
  std::string text;
  FileLogger::Format(text, format, args);
  if (FileLogger* writer = Instance()) writer->Write(text);
}

void LogWV(const char16_t* format, va_list args) {
  EnsureFileLogger();
  std::u16string text;
  FileLogger::FormatW(text, format, args);
  if (FileLogger* writer = Instance()) writer->WriteW(text);
}

bool LogAtW(const LogLocation& location, const char16_t* format, ...) {
  if (!format) return false;
  va_list args;
  va_start(args, format);
  bool ok = true;
  try {
    std::u16string full = LocatedFormat(location, format);
    LogWV(full.c_str(), args);
  } catch (...) {
    ok = false;
  }
  va_end(args);
  if (!ok) WriteFallback(location);
  return ok;
}

bool LogAt(const LogLocation& location, const char* format, ...) {
  if (!format) return false;
  va_list args;
  va_start(args, format);
  bool ok = true;
  try {
    std::string full = LocatedFormat(location, format);
    LogV(full.c_str(), args);
  } catch (...) {
    ok = false;
  }
  va_end(args);
  if (!ok) WriteFallback(location);
  return ok;
}

}  // namespace kivo::daylog
