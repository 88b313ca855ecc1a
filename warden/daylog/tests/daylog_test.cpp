#include "warden/daylog/daylog.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage/codepage.h"
#include "warden/daylog/printf.h"
#include "platform/testing/as_nobody.h"

namespace fs = std::filesystem;
using namespace kivo::daylog;
using kivo::codepage::AnsiToUtf16;
using kivo::codepage::Utf16ToAnsi;
using kivo::codepage::Utf16ToUtf8;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Today(std::time_t t = std::time(nullptr)) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// The process writer's file, and what a test appended to it (decoded to UTF-8).
class ProcessLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureFileLogger());
    path_ = Instance()->path;
    start_ = ReadFile(path_).size();
  }
  std::string Appended() const { return ReadFile(path_).substr(start_); }
  std::string AppendedUtf8() const { return Utf16ToUtf8(AnsiToUtf16(Appended())); }
  std::string path_;
  std::size_t start_ = 0;
};

const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]-)";

}  // namespace

TEST_F(ProcessLog, FileLiesInExecutableFolderNamedByDate) {
  std::string dir = std::getenv("KIVO_EXE_DIR");
  EXPECT_EQ(path_, dir + "/" + Today() + ".log");
}

TEST_F(ProcessLog, LocatedWideMessageLine) {
  LogLocation loc{"error", ".\\KivoDbHelper", 42};
  EXPECT_TRUE(LogAtW(loc, u"n=%d %s|%S|%c", 5, u"中文", "ascii", u'字'));
  std::string got = AppendedUtf8();
  EXPECT_TRUE(std::regex_match(
      got, std::regex(kStamp + R"(\[error\] \[\.\\KivoDbHelper\] \[42\] n=5 中文\|ascii\|字\r\n)")))
      << got;
  // The file holds the ANSI code page, not UTF-8.
  EXPECT_NE(Appended().find(Utf16ToAnsi(u"中文")), std::string::npos);
}

TEST_F(ProcessLog, LocatedNarrowMessageLine) {
  LogLocation loc{"info", ".\\Warden", 7};
  EXPECT_TRUE(LogAt(loc, "%s started %d", "svc", 3));
  EXPECT_TRUE(std::regex_match(Appended(),
                               std::regex(kStamp + R"(\[info\] \[\.\\Warden\] \[7\] svc started 3\r\n)")));
}

// A log entry is one line: CR and LF inside a message (an SMS text is logged) are written
// as "\r" and "\n", so no one can add a line of their own; a newline ending the message
// still leaves an empty line.
TEST_F(ProcessLog, LineBreaksInsideAMessageAreEscaped) {
  LogLocation loc{"error", ".\\Warden", 1};
  EXPECT_TRUE(LogAtW(loc, u"first\nsecond\n"));
  EXPECT_TRUE(LogAt(loc, "sms %s", "hi\r\n[2013-05-07 07:30:00]-forged\rend"));
  std::string got = Appended();
  EXPECT_TRUE(std::regex_match(
      got, std::regex(kStamp + R"(\[error\] \[\.\\Warden\] \[1\] first\\nsecond\r\n\r\n)" + kStamp +
                      R"(\[error\] \[\.\\Warden\] \[1\] sms hi\\r\\n\[2013-05-07 07:30:00\]-forged\\rend\r\n)")))
      << got;
}

// ESC and the other control characters are escaped as CR and LF are: reading the day
// log on a terminal runs no control sequence. TAB stays.
TEST_F(ProcessLog, ControlCharactersInsideAMessageAreEscaped) {
  LogLocation loc{"error", ".\\Warden", 2};
  EXPECT_TRUE(LogAt(loc, "sms %s", "a\x1b[2Jb\x07" "c\x7f\x01" "d\te"));
  EXPECT_TRUE(LogAtW(loc, u"w%s", u"\x1b]0;title\x07"));
  std::string got = Appended();
  EXPECT_TRUE(std::regex_match(
      got, std::regex(kStamp + R"(\[error\] \[\.\\Warden\] \[2\] sms a\\x1b\[2Jb\\x07c\\x7f\\x01d\te\r\n)" +
                      kStamp + R"(\[error\] \[\.\\Warden\] \[2\] w\\x1b\]0;title\\x07\r\n)")))
      << got;
}

TEST_F(ProcessLog, PercentInLevelOrFileIsLiteral) {
  LogLocation loc{"in%fo", ".\\a%d%s", 3};
  EXPECT_TRUE(LogAtW(loc, u"v=%d", 77));
  EXPECT_NE(Appended().find("[in%fo] [.\\a%d%s] [3] v=77\r\n"), std::string::npos) << Appended();
}

TEST_F(ProcessLog, RejectedFormatWritesFallbackAndReturnsFalse) {
  for (const char16_t* bad : {u"bad %q", u"%n", u"trailing %"}) {
    SCOPED_TRACE(Utf16ToUtf8(bad));
    start_ = ReadFile(path_).size();
    LogLocation loc{"info", ".\\DllLoader", 99};
    int n = 0;
    EXPECT_FALSE(LogAtW(loc, bad, &n));
    std::string got = AppendedUtf8();
    EXPECT_TRUE(std::regex_match(
        got, std::regex(kStamp + R"(\[fatal\] \[\.\\DllLoader\] \[99\] 记录日志时发生错误，请检查格式字符串和参数类型是否正确!\r\n)")))
        << got;
  }
  start_ = ReadFile(path_).size();
  EXPECT_FALSE(LogAt(LogLocation{"info", ".\\Warden", 5}, "%y"));
  EXPECT_NE(AppendedUtf8().find("[fatal] [.\\Warden] [5] "), std::string::npos);
}

TEST_F(ProcessLog, NullFormatWritesNothing) {
  LogLocation loc{"info", ".\\Warden", 1};
  EXPECT_FALSE(LogAtW(loc, nullptr));
  EXPECT_FALSE(LogAt(loc, nullptr));
  EXPECT_FALSE(Log(nullptr));
  EXPECT_EQ(Appended(), "");
}

TEST_F(ProcessLog, CharactersOutsideCodePageBecomeDefaultCharacter) {
  EXPECT_TRUE(LogAtW(LogLocation{"info", ".\\W", 1}, u"a\u0E01b中"));
  EXPECT_NE(Appended().find("a?b" + Utf16ToAnsi(u"中") + "\r\n"), std::string::npos);
}

TEST_F(ProcessLog, MessageIsWrittenUpToNul) {
  EXPECT_TRUE(LogAtW(LogLocation{"info", ".\\W", 1}, u"before%cafter", 0));
  EXPECT_TRUE(std::regex_match(Appended(), std::regex(kStamp + R"(\[info\] \[\.\\W\] \[1\] before\r\n)")));
}

TEST_F(ProcessLog, PlainLogAndDriverTextThroughFixedFormat) {
  EXPECT_TRUE(Log("plain %d", 1));
  EXPECT_TRUE(LogAtW(LogLocation{"error", ".\\KivoDbHelper", 2}, u"%s", u"near %d: %s error"));
  std::string got = Appended();
  EXPECT_NE(got.find("]-plain 1\r\n"), std::string::npos);
  EXPECT_NE(got.find("[2] near %d: %s error\r\n"), std::string::npos);
}

TEST_F(ProcessLog, UnwritableFileLosesLineWithoutException) {
  // A folder in place of the day file makes every open fail.
  std::string saved = ReadFile(path_);
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_FALSE(Log("lost"));
  EXPECT_FALSE(Instance()->Write("lost"));
  EXPECT_FALSE(Instance()->WriteW(u"lost"));
  EXPECT_TRUE(LogAtW(LogLocation{"error", ".\\W", 1}, u"lost %d", 1));
  EXPECT_TRUE(LogAt(LogLocation{"error", ".\\W", 1}, "lost %d", 1));
  fs::remove(path_);
  std::ofstream(path_, std::ios::binary) << saved;
  start_ = saved.size();
  EXPECT_TRUE(Log("back"));
  EXPECT_NE(Appended().find("back"), std::string::npos);
}

TEST_F(ProcessLog, ConcurrentWritersKeepWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LogAtW(LogLocation{"info", ".\\T", t}, u"thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Appended());
  std::string line;
  int count = 0;
  std::regex shape(kStamp + R"(\[info\] \[\.\\T\] \[\d\] thread \d line \d+\r)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, 400);
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("KIVO_EXE_DIR")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

TEST_F(FileLoggerTest, WriterMadeBeforeMidnightKeepsItsFile) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  std::time_t lastNight = std::mktime(&tm);
  FileLogger writer((dir_ / "prog").string(), lastNight);
  EXPECT_EQ(writer.path, (dir_ / (Today(lastNight) + ".log")).string());
  EXPECT_TRUE(writer.Write("after midnight"));
  std::string got = ReadFile(writer.path);
  std::tm t2{};
  localtime_r(&now, &t2);
  char today[16];
  std::strftime(today, sizeof today, "[%Y-%m-%d ", &t2);
  EXPECT_EQ(got.rfind(today, 0), 0u) << got;
}

TEST_F(FileLoggerTest, PathWithoutSeparatorGivesRootFolder) {
  std::time_t now = std::time(nullptr);
  FileLogger writer("prog", now);
  EXPECT_EQ(writer.path, "/" + Today(now) + ".log");
  EXPECT_EQ(DirectoryOf("/opt/kivo/bin/prog"), "/opt/kivo/bin/");
}

TEST_F(FileLoggerTest, TwoProgramsInOneFolderAppendInOrder) {
  std::time_t now = std::time(nullptr);
  FileLogger first((dir_ / "Warden").string(), now);
  FileLogger second((dir_ / "Quotadesk").string(), now);
  ASSERT_EQ(first.path, second.path);
  EXPECT_TRUE(first.Write("one"));
  EXPECT_TRUE(second.Write("two"));
  EXPECT_TRUE(first.Write("three"));
  std::string got = ReadFile(first.path);
  EXPECT_TRUE(std::regex_match(got, std::regex(kStamp + "one\r\n" + kStamp + "two\r\n" + kStamp + "three\r\n")))
      << got;
}

TEST_F(FileLoggerTest, WriteCutsAtNulAndConvertsWideText) {
  FileLogger writer((dir_ / "p").string(), std::time(nullptr));
  EXPECT_TRUE(writer.Write(std::string("keep\0drop", 9)));
  EXPECT_TRUE(writer.WriteW(u"宽"));
  std::string got = ReadFile(writer.path);
  EXPECT_TRUE(std::regex_match(got, std::regex(kStamp + "keep\r\n" + kStamp + Utf16ToAnsi(u"宽") + "\r\n")));
}

// The day file lies in the program's folder, which other users may be able to write: a
// link that nobody put in the file's place is refused, and the line lost.
TEST_F(FileLoggerTest, ALinkInPlaceOfTheDayFileIsNotFollowed) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root "
                    "to check the day file against links of other users";
  ASSERT_EQ(::chmod(dir_.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  const fs::path target = dir_.parent_path() / "root-owned";  // root's
  std::ofstream(target) << "kept\n";
  FileLogger writer((dir_ / "Warden").string(), std::time(nullptr));
  const std::string targetPath = target.string();
  const int planted = kivo::testing::RunAsNobody(
      [&] { return ::symlink(targetPath.c_str(), writer.path.c_str()) == 0 ? 0 : 1; });
  if (planted == kivo::testing::kCannotBecomeNobody)
    GTEST_SKIP() << "this system does not let root become nobody (65534)";
  ASSERT_EQ(planted, 0);

  EXPECT_FALSE(writer.Write("through the link"));
  EXPECT_FALSE(writer.WriteW(u"through the link"));
  EXPECT_EQ(ReadFile(target.string()), "kept\n");
  EXPECT_TRUE(fs::is_symlink(writer.path));
}

// Only a regular file of the running user is written: a FIFO in the file's place would
// hold the logger lock (and every thread that logs) for good, and a file another user
// made beforehand would be theirs to read. Either way the line is lost, at once.
TEST_F(FileLoggerTest, OnlyARegularFileOfTheRunningUserIsWritten) {
  FileLogger writer((dir_ / "Warden").string(), std::time(nullptr));
  // A FIFO with a reader at its other end (without one, the old open never returned).
  ASSERT_EQ(::mkfifo(writer.path.c_str(), 0666), 0);
  const int reader = ::open(writer.path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(writer.Write("into the fifo"));
  char buffer[64];
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "the line went into the FIFO";
  ::close(reader);
  fs::remove(writer.path);

  if (::geteuid() != 0) GTEST_SKIP() << "making a file of nobody's needs root";
  std::ofstream(writer.path) << "theirs\n";
  ASSERT_EQ(::chown(writer.path.c_str(), kivo::testing::kNobody, kivo::testing::kNoGroup), 0);
  ASSERT_EQ(::chmod(writer.path.c_str(), 0666), 0);
  EXPECT_FALSE(writer.Write("into nobody's file"));
  EXPECT_FALSE(writer.WriteW(u"into nobody's file"));
  EXPECT_EQ(ReadFile(writer.path), "theirs\n");
}

// Warden (root) and Quotadesk (an administrator) beside each other in a folder that the
// administrators' group may write (2770 root:G): whoever logs first, neither loses the
// other's lines. Root keeps the day's file of the folder's owner; the member writes a file
// of its own beside it.
TEST_F(FileLoggerTest, RootAndAGroupMemberBothKeepTheirLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a member of a throwaway group needs root";
  gid_t group = 47000;
  while (::getgrgid(group) != nullptr && group < 48000) ++group;
  ASSERT_EQ(::chmod(dir_.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 02770), 0);
  const std::string exe = (dir_ / "Quotadesk").string();
  const std::time_t now = std::time(nullptr);

  // The member logs first and learns which file it wrote.
  const fs::path memberPath = dir_ / "member-path";
  const int member = kivo::testing::RunAsNobody(
      [&] {
        FileLogger writer(exe, now);
        if (!writer.Write("member line")) return 1;
        std::FILE* out = std::fopen(memberPath.c_str(), "w");
        if (!out) return 2;
        std::fputs(writer.path.c_str(), out);
        std::fclose(out);
        return 0;
      },
      {group});
  if (member == kivo::testing::kCannotBecomeNobody) GTEST_SKIP() << "this system does not let root become nobody";
  ASSERT_EQ(member, 0);
  const std::string memberFile = ReadFile(memberPath.string());

  FileLogger root(exe, now);
  EXPECT_EQ(root.path, (dir_ / (Today(now) + ".log")).string());
  EXPECT_TRUE(root.Write("root line"));
  EXPECT_NE(memberFile, root.path);
  EXPECT_TRUE(std::regex_match(ReadFile(root.path), std::regex(kStamp + "root line\r\n")));
  EXPECT_TRUE(std::regex_match(ReadFile(memberFile), std::regex(kStamp + "member line\r\n")));
  EXPECT_EQ(fs::path(memberFile).parent_path(), dir_);
  EXPECT_EQ(fs::path(memberFile).filename().string().rfind(Today(now) + ".", 0), 0u) << memberFile;
}

TEST(FileLoggerFormat, RejectedFormatRaises) {
  auto wide = [](const char16_t* f, ...) {
    va_list a;
    va_start(a, f);
    std::u16string out = u"untouched";
    try {
      FileLogger::FormatW(out, f, a);
    } catch (...) {
      va_end(a);
      EXPECT_EQ(out, u"untouched");
      throw;
    }
    va_end(a);
    return out;
  };
  EXPECT_THROW(wide(u"%k", 1), FormatError);
  EXPECT_EQ(wide(u"%d-%s", 4, u"x"), u"4-x");
}
