/*
 * Exercises FileLog end to end against real folders under a fresh mkdtemp root. Each fixture test
 * points the program path at root/prog/Relaycore and the temporary folder at root/tmp, fixes the
 * zone to UTC+8 and drives time through a FakeClock shared with the log. It then reads the files
 * back with ReadFile and Lines and matches them by regex. The tests cover line format, daily
 * roll-over, cleanup of old logs, the fallback folder, modes, escaping, refused links, disabled
 * logging, exception lines and concurrent writers. Tests that act as another user run only as root
 * and skip otherwise.
 */
#include "platform/filelog/filelog.h"
#include "platform/testing/as_nobody.h"
#include "platform/testing/umask.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using kivo::filelog::Clock;
using kivo::filelog::FailureClassName;
using kivo::filelog::FileLog;
using kivo::filelog::NamedFailure;
using kivo::filelog::Options;

namespace kivo_test {
// Kept in a named namespace so that its demangled type name, "kivo_test::DiskFull", is known in
// advance for the exception-line and class-name checks.
struct DiskFull : std::runtime_error {
  DiskFull() : std::runtime_error("no space") {}
};
}  // namespace kivo_test

namespace {

// The fixture hands this clock to Options through a shared_ptr, so calling Set between writes
// moves the time the log sees. It has no lock, so it is only set while no writer thread runs.
class FakeClock : public Clock {
 public:
  system_clock::time_point Now() const override { return now_; }
  void Set(system_clock::time_point t) { now_ = t; }

 private:
  system_clock::time_point now_;
};

// 2013-05-06 23:30:00.123 UTC, which is 2013-05-07 07:30:00.123 in the test's zone (UTC+8).
const system_clock::time_point kMay7 =
    sys_days{year{2013} / May / 6} + 23h + 30min + 123ms;

// Reads the whole file as bytes. A missing file makes the stream fail and yields an empty string,
// which Lines turns into no lines.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on CR LF; a line end of any other kind stays inside a line and fails its match.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass takes the text from start up to the next CR LF and resumes two bytes later. For
  // example, "a\r\nb\r\n" gives "a" and "b", and start ends at 6, the text's size.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

// Sets both the access and the modification time. The log's cleanup compares the modification time
// with now minus 24 hours.
void SetWriteTime(const fs::path& file, system_clock::time_point when) {
  const auto secs = duration_cast<seconds>(when.time_since_epoch()).count();
  // The nanoseconds are zero, so any sub-second part of `when` is dropped.
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class FileLogTest : public ::testing::Test {
 protected:
  // "CST-8" is a POSIX TZ string whose sign is inverted, meaning eight hours ahead of UTC. tzset
  // makes the log's localtime_r use it, and it is set before any write.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // mkdtemp replaces the six X's and creates the folder, giving each test its own root, which
    // TearDown removes.
    char tmpl[] = "/tmp/kivo_filelog_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only "prog" and "tmp" are made. The "LOG" folders are left for the log to create, so the
    // tests see the modes it chooses.
    fs::create_directories(root_ / "prog");
    fs::create_directories(root_ / "tmp");
    clock_->Set(kMay7);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A program named Relaycore gives dated logs "Relaycore.yyyy_mm_dd.log" and the exception log
  // "Relaycore.log".
  Options MakeOptions() const {
    Options o;
    o.programPath = root_ / "prog" / "Relaycore";
    o.tempDir = root_ / "tmp";
    o.clock = clock_;
    return o;
  }
  fs::path LogDir() const { return root_ / "prog" / "LOG"; }

  fs::path root_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(FileLogTest, DatedLineFormat) {
  FileLog log(MakeOptions());
  log.Enable();
  log.WriteDaily(u"prepare to start service");
  EXPECT_EQ(log.Folder(), LogDir());
  const fs::path file = LogDir() / "Relaycore.2013_05_07.log";
  ASSERT_TRUE(fs::exists(file));
  const std::string text = ReadFile(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"(([0-9]+)#2013-05-07 07:30:00\.123; prepare to start service\r\n)")))
      << text;
  // The captured id must equal this thread's gettid, since WriteDaily builds the prefix on the
  // calling thread.
  EXPECT_EQ(m[1].str(), std::to_string(::gettid()));
}

TEST_F(FileLogTest, LinesAppendInUtf8WithCrLf) {
  FileLog log(MakeOptions());
  log.Enable();
  log.WriteDaily(u"\u77ed\u4fe1\u53d1\u9001");  // Chinese text
  // Moving 1 s 5 ms past .123 gives 07:30:01.128. That is still the same local day, so the second
  // line is appended to the same file.
  clock_->Set(kMay7 + 1s + 5ms);
  log.WriteDaily(u"second");
  const auto lines = Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The expected pattern lists the UTF-8 bytes the log must write for the UTF-16 input.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("[0-9]+#2013-05-07 07:30:00\\.123; \xe7\x9f\xad\xe4\xbf\xa1\xe5\x8f\x91"
                           "\xe9\x80\x81")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"([0-9]+#2013-05-07 07:30:01\.128; second)")))
      << lines[1];
}

TEST_F(FileLogTest, NewFileEachLocalDay) {
  FileLog log(MakeOptions());
  log.Enable();
  // 23:59:59.999 and midnight of local time (UTC+8).
  clock_->Set(sys_days{year{2013} / May / 7} + 15h + 59min + 59s + 999ms);
  // 15:59:59.999 UTC is 23:59:59.999 at UTC+8, the last millisecond of May 7.
  log.WriteDaily(u"late");
  // 16:00 UTC is local midnight of May 8, so this write names a new dated file.
  clock_->Set(sys_days{year{2013} / May / 7} + 16h);
  log.WriteDaily(u"early");
  const auto day1 = Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log"));
  const auto day2 = Lines(ReadFile(LogDir() / "Relaycore.2013_05_08.log"));
  ASSERT_EQ(day1.size(), 1u);
  ASSERT_EQ(day2.size(), 1u);
  EXPECT_NE(day1[0].find("2013-05-07 23:59:59.999; late"), std::string::npos) << day1[0];
  EXPECT_NE(day2[0].find("2013-05-08 00:00:00.000; early"), std::string::npos) << day2[0];
}

// One planted file: its name, how long before now it was last written, and whether the first write
// must delete it.
struct OldFile {
  const char* name;
  system_clock::duration age;
  bool deleted;
};

TEST_F(FileLogTest, NewFileDeletesLogsOlderThanADay) {
  const system_clock::time_point now = sys_days{year{2013} / May / 7};
  clock_->Set(now);
  // The limit is strict: the file aged 24h+1s is older than now−24h and goes, while the one aged
  // 23h stays. Names whose extension is not ".log" stay at any age, and "Relaycore.log.bak" has
  // the extension ".bak".
  const OldFile files[] = {
      {"Relaycore.2013_05_05.log", 48h, true},       // an old dated log
      {"Relaycore.log", 25h, true},                  // the exception log alike
      {"other.log", 24h + 1s, true},
      {"Relaycore.2013_05_06.log", 23h, false},      // not a day old yet
      {"notes.txt", 72h, false},                     // not a log
      {"Relaycore.log.bak", 72h, false},
  };
  // The folder exists before the log runs, so the log opens it rather than creating it.
  fs::create_directories(LogDir());
  for (const OldFile& f : files) {
    std::ofstream(LogDir() / f.name) << "x";
    SetWriteTime(LogDir() / f.name, now - f.age);
  }
  FileLog log(MakeOptions());
  log.Enable();
  // No dated file for May 7 exists yet, so this first write runs the cleanup before creating it.
  log.WriteDaily(u"first line of the day");
  for (const OldFile& f : files)
    EXPECT_EQ(fs::exists(LogDir() / f.name), !f.deleted) << f.name;
  EXPECT_EQ(Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log")).size(), 1u);
}

TEST_F(FileLogTest, DeletesOnlyWhenTheFileIsNew) {
  FileLog log(MakeOptions());
  log.Enable();
  // Once this write has run, the dated file exists, so the next write's fstatat finds it and skips
  // the cleanup.
  log.WriteDaily(u"one");  // the dated file exists from now on
  const fs::path old = LogDir() / "Relaycore.2013_04_01.log";
  std::ofstream(old) << "x";
  // Thirty days before kMay7 is far past the 24-hour limit, so only whether the cleanup runs
  // decides whether this file survives.
  SetWriteTime(old, kMay7 - 30 * 24h);

  log.WriteDaily(u"two");
  EXPECT_TRUE(fs::exists(old)) << "deleted by a line into an existing file";

  // The exception log is new: its first line clears the folder too.
  log.WriteException(u"tick", std::runtime_error("boom"));
  EXPECT_FALSE(fs::exists(old));
  // The dated log's modification time comes from the real clock, which is later than the fake now,
  // so the cleanup keeps it.
  EXPECT_TRUE(fs::exists(LogDir() / "Relaycore.2013_05_07.log"));
}

TEST_F(FileLogTest, FallsBackToTempFolderWhenLogFolderCannotBeMade) {
  // A regular file named LOG takes the program folder's place and cannot be opened as a folder, so
  // the log falls back to tmp/LOG.
  std::ofstream(LogDir()) << "a file where the folder should be";
  FileLog log(MakeOptions());
  log.Enable();
  log.WriteDaily(u"hello");
  EXPECT_EQ(log.Folder(), root_ / "tmp" / "LOG");
  EXPECT_EQ(Lines(ReadFile(root_ / "tmp" / "LOG" / "Relaycore.2013_05_07.log")).size(), 1u);
  // The blocking file is left as it was, not replaced.
  EXPECT_TRUE(fs::is_regular_file(LogDir()));
}

// lstat reports a link's own mode. The mask keeps the permission bits together with setuid, setgid
// and sticky.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// SMS texts and numbers are in these files: the folder and files are the service's and its
// group's only (the fallback folder its user's only), whatever the umask.
TEST_F(FileLogTest, FoldersAndFilesAreMadeForTheServiceOnly) {
  // With the umask cleared, any bits narrower than the defaults must come from the log's own
  // modes.
  const kivo::testing::ScopedUmask open(0);
  struct Case {
    bool fallback;
    mode_t folderMode;
  };
  for (const Case c : {Case{false, 0750}, Case{true, 0700}}) {
    SCOPED_TRACE(c.fallback ? "fallback folder" : "program's folder");
    fs::remove_all(LogDir());
    fs::remove_all(root_ / "tmp" / "LOG");
    // In the fallback case, a file named LOG blocks the program folder.
    if (c.fallback) std::ofstream(LogDir()) << "a file where the folder should be";
    FileLog log(MakeOptions());
    log.Enable();
    log.WriteDaily(u"text");
    log.WriteException(u"tick", std::runtime_error("boom"));
    const fs::path folder = c.fallback ? root_ / "tmp" / "LOG" : LogDir();
    EXPECT_EQ(log.Folder(), folder);
    EXPECT_EQ(ModeOf(folder), c.folderMode);
    EXPECT_EQ(ModeOf(folder / "Relaycore.2013_05_07.log"), 0640u);
    EXPECT_EQ(ModeOf(folder / "Relaycore.log"), 0640u);
  }
}

// A log entry is one line: a CR or LF inside the text (an SMS text, a failure's message)
// is written escaped, so no one can add a line of their own.
TEST_F(FileLogTest, CrAndLfInsideTheTextAreEscaped) {
  FileLog log(MakeOptions());
  log.Enable();
  // The text carries a forged prefix after CR LF. Escaping keeps it inside one line, where Lines
  // would otherwise split it into three.
  log.WriteDaily(u"sms: hi\r\n1#2013-05-07 07:30:00.123; forged\nend\r");
  log.WriteException(u"line\none", std::runtime_error("two\r\nthree"));
  const auto daily = Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log"));
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_TRUE(daily[0].ends_with(
      "; sms: hi\\r\\n1#2013-05-07 07:30:00.123; forged\\nend\\r"))
      << daily[0];
  const auto exception = Lines(ReadFile(LogDir() / "Relaycore.log"));
  ASSERT_EQ(exception.size(), 1u);
  EXPECT_TRUE(exception[0].ends_with("; line\\none Exception! std::runtime_error: two\\r\\nthree"))
      << exception[0];
}

// ESC (which starts a terminal's control sequences) and the other control characters are
// escaped as CR and LF are, so reading a log on a terminal runs nothing; TAB stays.
TEST_F(FileLogTest, ControlCharactersInsideTheTextAreEscaped) {
  FileLog log(MakeOptions());
  log.Enable();
  // The literal is split after \x07; otherwise the hex escape would go on to take the "be" of
  // "bell" as further hex digits.
  log.WriteDaily(u"sms: \x1b[2J\x1b]0;title\x07" u"bell\x7f del\x01\x1f tab\tend");
  log.WriteException(u"tick\x1b[31m", std::runtime_error("red\x1b[0m"));
  const auto daily = Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log"));
  ASSERT_EQ(daily.size(), 1u);
  // The escapes in the expected text are two-character backslash sequences, while the raw tab is
  // expected unchanged.
  EXPECT_TRUE(daily[0].ends_with(
      "; sms: \\x1b[2J\\x1b]0;title\\x07bell\\x7f del\\x01\\x1f tab\tend"))
      << daily[0];
  const auto exception = Lines(ReadFile(LogDir() / "Relaycore.log"));
  ASSERT_EQ(exception.size(), 1u);
  EXPECT_TRUE(exception[0].ends_with("; tick\\x1b[31m Exception! std::runtime_error: red\\x1b[0m"))
      << exception[0];
}

// An earlier release made the folder 0755 and the files 0644: the service's own are
// narrowed to 0750 and 0640 when the log opens them; another user's are left alone (and
// not used).
TEST_F(FileLogTest, WideFolderAndFilesOfAnEarlierReleaseAreNarrowed) {
  // With the umask cleared, the planted folder and files keep exactly the wide modes set below.
  const kivo::testing::ScopedUmask open(0);
  const fs::path dated = LogDir() / "Relaycore.2013_05_07.log";
  const fs::path exceptions = LogDir() / "Relaycore.log";
  fs::create_directory(LogDir());
  fs::permissions(LogDir(), fs::perms(0755));
  for (const fs::path& file : {dated, exceptions}) {
    std::ofstream(file) << "old\r\n";
    fs::permissions(file, fs::perms(0644));
    // Both files already exist, so no write here runs the cleanup. A write time of kMay7 would
    // keep them younger than a day anyway.
    SetWriteTime(file, kMay7);
  }
  FileLog log(MakeOptions());
  log.Enable();
  log.WriteDaily(u"text");
  log.WriteException(u"tick", std::runtime_error("boom"));
  EXPECT_EQ(ModeOf(LogDir()), 0750u);
  EXPECT_EQ(ModeOf(dated), 0640u);
  EXPECT_EQ(ModeOf(exceptions), 0640u);
  // Each file holds its old line plus the new one, so the log appended to the narrowed files
  // rather than recreating them.
  EXPECT_EQ(Lines(ReadFile(dated)).size(), 2u);
  EXPECT_EQ(Lines(ReadFile(exceptions)).size(), 2u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody needs root";
  // The exception log is handed to another user and widened again. The log must now refuse it,
  // leave its mode alone and lose the line.
  ASSERT_EQ(::chown(exceptions.c_str(), kivo::testing::kNobody, kivo::testing::kNoGroup), 0);
  fs::permissions(exceptions, fs::perms(0644));
  log.WriteException(u"tick", std::runtime_error("again"));
  EXPECT_EQ(ModeOf(exceptions), 0644u);
  EXPECT_EQ(Lines(ReadFile(exceptions)).size(), 2u) << "wrote into another user's file";
}

// Every log file is opened so that a link in its place is refused: the line is lost and
// the link's target stays as it was.
TEST_F(FileLogTest, ALinkInPlaceOfALogFileIsNotFollowed) {
  const fs::path target = root_ / "target";
  // Each pass rebuilds the layout and resets the target, so a write through a link in either pass
  // would show in the target.
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback folder" : "program's folder");
    fs::remove_all(LogDir());
    fs::remove_all(root_ / "tmp" / "LOG");
    std::ofstream(target) << "kept\n";
    const fs::path folder = fallback ? root_ / "tmp" / "LOG" : LogDir();
    if (fallback) std::ofstream(LogDir()) << "a file where the folder should be";
    fs::create_directory(folder);
    // Mode 0700 passes the checks for both the program folder and the fallback, so only the links
    // themselves can stop the writes.
    fs::permissions(folder, fs::perms(0700));
    fs::create_symlink(target, folder / "Relaycore.2013_05_07.log");
    fs::create_symlink(target, folder / "Relaycore.log");
    FileLog log(MakeOptions());
    log.Enable();
    log.WriteDaily(u"to the link");
    log.WriteException(u"to the link", std::runtime_error("x"));
    EXPECT_EQ(ReadFile(target), "kept\n");
    EXPECT_TRUE(fs::is_symlink(folder / "Relaycore.2013_05_07.log"));
    EXPECT_TRUE(fs::is_symlink(folder / "Relaycore.log"));
  }
}

// Collects the file names only, as a set, so a folder's contents can be compared before and after.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The fallback lies in a folder others may write (the system's temporary folder): one
// that another user made, one that others may write, or a link is skipped, and nothing
// is written at all. Links planted there by nobody never make root write through them.
TEST_F(FileLogTest, AFallbackFolderAnotherUserControlsIsSkipped) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root "
                    "to check the fallback folder against other users";
  // mkdtemp left root_ closed to others. 0755 lets nobody reach tmp, and 01777 lets nobody create
  // entries there, with the sticky bit as on /tmp.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ / "tmp").c_str(), 01777), 0);  // like /tmp
  std::ofstream(LogDir()) << "a file where the folder should be";
  const fs::path target = root_ / "target";  // root's
  const fs::path rootFolder = root_ / "rootdir";
  fs::create_directory(rootFolder);
  const fs::path fallback = root_ / "tmp" / "LOG";
  const std::string fallbackPath = fallback.string();
  const std::string dated = (fallback / "Relaycore.2013_05_07.log").string();
  const std::string exceptionLog = (fallback / "Relaycore.log").string();
  const std::string targetPath = target.string();
  const std::string rootFolderPath = rootFolder.string();

  // What nobody does; exit 0 when done.
  const auto nobodyMakesTheFolder = [&] {
    if (::mkdir(fallbackPath.c_str(), 0777) != 0 || ::chmod(fallbackPath.c_str(), 0777) != 0)
      return 1;
    return ::symlink(targetPath.c_str(), dated.c_str()) == 0 &&
                   ::symlink(targetPath.c_str(), exceptionLog.c_str()) == 0
               ? 0
               : 2;
  };
  const auto nobodyPlantsLinks = [&] {
    return ::symlink(targetPath.c_str(), dated.c_str()) == 0 &&
                   ::symlink(targetPath.c_str(), exceptionLog.c_str()) == 0
               ? 0
               : 2;
  };
  const auto nobodyLinksTheFolder = [&] {
    return ::symlink(rootFolderPath.c_str(), fallbackPath.c_str()) == 0 ? 0 : 3;
  };
  struct Case {
    const char* what;
    bool rootMakesTheFolder;  // root's own folder, mode 0777
    std::function<int()> nobody;
  };
  const Case cases[] = {
      {"a folder nobody made", false, nobodyMakesTheFolder},
      {"root's folder that others may write", true, nobodyPlantsLinks},
      {"a link to a folder of root's", false, nobodyLinksTheFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fallback);
    std::ofstream(target) << "kept\n";
    // Root's own folder is made writable by everyone before nobody plants links in it.
    if (c.rootMakesTheFolder) {
      ASSERT_EQ(::mkdir(fallbackPath.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(fallbackPath.c_str(), 0777), 0);
    }
    // The step runs as nobody. A result other than kCannotBecomeNobody must be 0, meaning every
    // planting step worked.
    const int planted = kivo::testing::RunAsNobody(c.nobody);
    if (planted == kivo::testing::kCannotBecomeNobody)
      GTEST_SKIP() << "this system does not let root become nobody (65534)";
    ASSERT_EQ(planted, 0);
    // The snapshot follows a link in the third case. Comparing it after the writes shows that the
    // log created nothing there.
    const std::set<std::string> before = Names(fallback);

    FileLog log(MakeOptions());
    log.Enable();
    log.WriteDaily(u"not here");
    log.WriteException(u"not here", std::runtime_error("x"));
    // The program folder is blocked by a file and the fallback is refused, so no folder remains.
    EXPECT_EQ(log.Folder(), fs::path());
    EXPECT_EQ(ReadFile(target), "kept\n");
    EXPECT_EQ(Names(fallback), before);
    // In the link case, an empty folder of root's shows that nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(rootFolder));
  }
}

TEST_F(FileLogTest, LinesWrittenWhileDisabledAreDropped) {
  FileLog log(MakeOptions());
  // A new log starts disabled, so lines written before Enable create neither file.
  EXPECT_FALSE(log.Enabled());
  log.WriteDaily(u"before enable");
  log.WriteException(u"before enable", std::runtime_error("x"));
  EXPECT_FALSE(fs::exists(LogDir() / "Relaycore.2013_05_07.log"));
  EXPECT_FALSE(fs::exists(LogDir() / "Relaycore.log"));

  log.Enable();
  log.WriteDaily(u"kept");
  log.Disable();
  EXPECT_FALSE(log.Enabled());
  log.WriteDaily(u"after disable");
  const auto lines = Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(FileLogTest, ExceptionLine) {
  FileLog log(MakeOptions());
  log.Enable();
  // NamedFailure's class name is logged as given, while DiskFull's comes from demangling its type.
  log.WriteException(u"timer failed", NamedFailure("EOleException", "class not registered"));
  log.WriteException(u"\u5931\u8d25", kivo_test::DiskFull());
  const auto lines = Lines(ReadFile(LogDir() / "Relaycore.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"([0-9]+#2013-05-07 07:30:00\.123; timer failed Exception! )"
                           R"(EOleException: class not registered)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "; \xe5\xa4\xb1\xe8\xb4\xa5 Exception! kivo_test::DiskFull: no space"))
      << lines[1];
  // Exception lines go only to Relaycore.log, so no dated file appears.
  EXPECT_FALSE(fs::exists(LogDir() / "Relaycore.2013_05_07.log"));
}

TEST(FileLogFailureClassName, NamesTheFailure) {
  EXPECT_EQ(FailureClassName(NamedFailure("EIdSocketError", "m")), "EIdSocketError");
  EXPECT_EQ(FailureClassName(std::runtime_error("m")), "std::runtime_error");
  EXPECT_EQ(FailureClassName(std::out_of_range("m")), "std::out_of_range");
  EXPECT_EQ(FailureClassName(kivo_test::DiskFull()), "kivo_test::DiskFull");
  // Even through a std::exception reference, typeid on the polymorphic object yields the derived
  // type.
  const std::exception& base = kivo_test::DiskFull();
  EXPECT_EQ(FailureClassName(base), "kivo_test::DiskFull");  // the dynamic type
}

TEST_F(FileLogTest, ConcurrentWritersProduceWholeLines) {
  // Eight threads write 200 lines each, padded by 300 bytes, and every line must come out whole.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(300, 'x');
  FileLog log(MakeOptions());
  log.Enable();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding;
        // The text is ASCII, so widening each char to char16_t gives valid UTF-16.
        log.WriteDaily(std::u16string(text.begin(), text.end()));
      }
    });
  for (auto& th : threads) th.join();

  const auto lines = Lines(ReadFile(LogDir() / "Relaycore.2013_05_07.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The clock never moves, so every line carries the same stamp.
  const std::regex form(R"(([0-9]+)#2013-05-07 07:30:00\.123; t([0-9]+) n([0-9]+) x{300})");
  std::map<int, std::set<std::string>> idsByThread;
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const int t = std::stoi(m[2].str());
    idsByThread[t].insert(m[1].str());
    seen.emplace(t, std::stoi(m[3].str()));
  }
  // 1600 distinct (thread, index) pairs show that no line was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> ids;
  for (const auto& [t, set] : idsByThread) {
    // Every line of one thread must carry a single id.
    EXPECT_EQ(set.size(), 1u) << "thread " << t << " logged under several ids";
    ids.insert(*set.begin());
  }
  // Eight distinct ids must appear, one for each writer thread.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
