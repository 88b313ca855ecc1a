// quota-caller run as a program from a temporary folder that holds it, the library and
// the quota database: the library finds its files through the path of its host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/quota-caller/tests/outcome.h"
#include "quotadesk/quotadb/testing/sqlite_direct.h"

namespace fs = std::filesystem;

namespace {

using namespace kivo::quotacaller::test;

// Each test gets a fresh temporary folder, root_. SetUp places the program, its libraries and the
// quota database in dir_, which starts out equal to root_, and a registry store naming root_/kivo,
// where the sample server database is copied. A test may point dir_ at a new folder and call
// Populate again; Run always starts the copy in dir_.
class QuotaCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so it is handed the string's own buffer, and it
    // returns null when no folder could be made.
    std::string tmpl = (fs::temp_directory_path() / "quota-caller-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_;
    Populate();
    std::ofstream(root_ / "registry.ini") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\KivoServer]\nINSTALLDIR="
                                          << (root_ / "kivo").string() << "\n";
    fs::create_directories(root_ / "kivo" / "db");
    fs::copy_file(KIVO_TEST_SAMPLE_SERVER_DB, root_ / "kivo" / "db" / "kivodb.mdb");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // The program, the library and the quota database in dir_.
  void Populate() {
    fs::create_directories(dir_);
    // copy_file with default options throws when the target already exists, so Populate runs once
    // per folder; ProgramFolderOfAnyNameFindsItsDatabase gives it a new folder each time.
    fs::copy_file(QUOTA_CALLER, dir_ / "quota-caller");
    fs::copy_file(QUOTAGUARD_LIB, dir_ / "libQuotaguard.so");
    fs::copy_file(KIVO_ACCESSFN, dir_ / "kivo_accessfn.so");
    fs::copy_file(KIVO_TEST_QUOTA_DB, dir_ / "kivoioctr.mdb");
  }

  // Runs the copy in the temporary folder, from another working folder.
  Outcome Run(const Strings& args) {
    Outcome o;
    int out[2], err[2];
    // When a pipe cannot be made, the Outcome comes back unchanged: status -1 and no output.
    if (pipe(out) != 0 || pipe(err) != 0) return o;
    std::string program = (dir_ / "quota-caller").string();
    std::string registry = "KIVO_REGISTRY=" + (root_ / "registry.ini").string();
    pid_t pid = fork();
    if (pid == 0) {
      // The child's stdout and stderr go to the write ends, and it closes the read ends it does
      // not use.
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      // A working folder other than dir_ shows that the program and library find their files
      // through the program's path, not the working folder.
      if (chdir("/") != 0) _exit(126);
      // argv[0] is the program's full path inside dir_.
      std::vector<char*> argv{program.data()};
      Strings copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      // putenv keeps the pointer it is given, so registry must outlive the call; it does, since
      // execv follows in the same scope. KIVO_EXE_DIR and KIVO_ODBC_CONNECT are removed so that
      // values in the test's own environment do not reach the program.
      putenv(registry.data());
      putenv(const_cast<char*>("KIVO_ACP=GBK"));
      unsetenv("KIVO_EXE_DIR");
      unsetenv("KIVO_ODBC_CONNECT");
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    // The parent closes its copies of the write ends; otherwise ReadAll would never see end of
    // file after the child exits.
    close(out[1]);
    close(err[1]);
    o.out = ReadAll(out[0]);
    o.err = ReadAll(err[0]);
    close(out[0]);
    close(err[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    // A child ended by a signal reports -1, which no test expects.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
  }

  Strings Rows(const std::string& sql) {
    return kivo::testing::SqliteRows(dir_ / "kivoioctr.mdb", sql);
  }

  // The names of the .log files directly in dir_, in the order the folder lists them.
  Strings LogFiles() const {
    Strings names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".log") names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The files of a folder; the write-ahead log's two companions of a database are part
  // of it and left out.
  static Strings Entries(const fs::path& folder) {
    Strings names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      // Entries is compared with sorted lists, so it sorts its names.
      if (!name.ends_with(".mdb-wal") && !name.ends_with(".mdb-shm")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;  // the registry store and the server database
  fs::path dir_;   // the program's folder
};

TEST_F(QuotaCaller, CanSendAnswersFromTheDatabaseBesideTheCaller) {
  Outcome o = Run({"can-send", "zhangsan", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "true\n");
  // Taking the right away from user 2 turns zhangsan's answer to false, so the sample data has
  // zhangsan as user 2. An unknown name such as nobody is still allowed.
  kivo::testing::SqliteExec(dir_ / "kivoioctr.mdb", "update kivoio_user_config set smsright = 0 where userid = 2");
  o = Run({"can-send", "zhangsan", "1"});
  EXPECT_EQ(o.out, "false\n");
  EXPECT_EQ(Run({"can-send", "nobody", "1"}).out, "true\n");
}

TEST_F(QuotaCaller, RecordConvertsUtf8ArgumentsToTheAnsiCodePage) {
  // The quote, the braces and the Chinese text must reach the database unchanged after the round
  // trip through GBK.
  Outcome o = Run({"record", "2", "13800000000", "王'五", "你好 'x'", "{U-1}"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The library converted the GBK bytes back; the database holds the same characters.
  EXPECT_EQ(Rows("select userid, [to], [from], content, uniqueid from kivoio_smshistory"),
            Strings{"2|13800000000|王'五|你好 'x'|{U-1}"});
}

TEST_F(QuotaCaller, ThreadsRecordEveryCallOnOneObject) {
  // With 4 threads × 5 repeats there are 20 records, and each uniqueid gets the suffix
  // -thread-repeat. In sorted order they run from u-0-0 to u-3-4.
  Outcome o = Run({"--threads", "4", "--repeat", "5", "record", "2", "t", "f", "c", "u"});
  EXPECT_EQ(o.status, 0) << o.err;
  Strings ids = Rows("select uniqueid from kivoio_smshistory order by uniqueid");
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "u-0-0");
  EXPECT_EQ(ids.back(), "u-3-4");
  o = Run({"--threads", "3", "--repeat", "2", "can-send", "zhangsan", "1"});
  // 3 threads × 2 repeats make 6 answers. usedtotal stays 20, the count of records, so can-send
  // does not add to it.
  EXPECT_EQ(o.out, "allowed 6 refused 0\n");
  EXPECT_EQ(Rows("select usedtotal from kivoio_user_config where userid = 2"), Strings{"20"});
}

// The day log goes beside the program that loaded the library, not the library's
// build folder nor the working folder.
TEST_F(QuotaCaller, DayLogIsWrittenBesideTheCaller) {
  // A text file in place of the database makes the library fail. can-send still answers true, and
  // the error goes to a day log in dir_.
  std::ofstream(dir_ / "kivoioctr.mdb", std::ios::trunc) << "not a database";
  EXPECT_TRUE(LogFiles().empty());
  EXPECT_EQ(Run({"can-send", "zhangsan", "1"}).out, "true\n");
  Strings logs = LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  std::ifstream in(dir_ / logs.front());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[error] [.\\KivoDbHelper]"), std::string::npos) << text.str();
}

TEST_F(QuotaCaller, LibraryByOption) {
  // Without the default library name the run fails with status 3 and names the file it looked for.
  // --lib loads the same library under another name, and a file that is not a shared library gives
  // status 3 again.
  fs::rename(dir_ / "libQuotaguard.so", dir_ / "other.so");
  Outcome o = Run({"can-send", "zhangsan", "1"});
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("libQuotaguard.so"), std::string::npos) << o.err;
  o = Run({"--lib", (dir_ / "other.so").string(), "can-send", "zhangsan", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "true\n");
  o = Run({"--lib", "/bin/sh", "can-send", "zhangsan", "1"});
  EXPECT_EQ(o.status, 3);
}

// Any folder name, whatever the connect string or the ANSI code page (GBK here) makes of
// it: the quota database is found, nothing else is created, and the day log lies there.
TEST_F(QuotaCaller, ProgramFolderOfAnyNameFindsItsDatabase) {
  // The names hold connect-string separators, percent signs and characters that GBK cannot
  // represent.
  const char* const names[] = {"semi;colon", "a=b", "{brace}", "x};Database={y", " blank s", "100%20%",
                               "中文目录", "ทดสอบ", "emoji😀"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    dir_ = root_ / name;
    Populate();
    // The row for user 2 with a 0 in its second column makes the answer false, which shows that
    // this folder's own database was read.
    kivo::testing::SqliteExec(dir_ / "kivoioctr.mdb", "insert into kivoio_user_config values(2, 0, 0, 1, 0)");
    Outcome o = Run({"can-send", "zhangsan", "1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "false\n");
    EXPECT_EQ(Run({"record", "2", "13800000000", "f", "c", "u"}).status, 0);
    EXPECT_EQ(Rows("select userid, uniqueid from kivoio_smshistory"), Strings{"2|u"});
    // Entries leaves out the -wal and -shm files. Since the runs hit no error, no day log is
    // expected here.
    EXPECT_EQ(Entries(dir_), (Strings{"kivo_accessfn.so", "kivoioctr.mdb", "libQuotaguard.so", "quota-caller"}));
    // A database that is not there is not made.
    fs::remove(dir_ / "kivoioctr.mdb");
    EXPECT_EQ(Run({"can-send", "zhangsan", "1"}).out, "true\n");
    EXPECT_FALSE(fs::exists(dir_ / "kivoioctr.mdb"));
    // The missing database gives an allowed answer and exactly one day log.
    EXPECT_EQ(LogFiles().size(), 1u);
  }
  // root_ keeps what SetUp put there, because dir_ was root_ then, plus one folder for each name.
  Strings expected = {"kivo", "kivo_accessfn.so", "kivoioctr.mdb", "libQuotaguard.so", "quota-caller", "registry.ini"};
  for (const char* name : names) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(root_), expected);
}

struct BadLine {
  const char* name;
  Strings args;
};

// GoogleTest prints the parameter through this overload, so a failing case shows its name rather
// than the struct's bytes.
void PrintTo(const BadLine& line, std::ostream* os) { *os << line.name; }

class BadCommandLine : public QuotaCaller, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadCommandLine, IsRefusedWithUsage) {
  Outcome o = Run(GetParam().args);
  // A refused line exits with status 2, prints usage on stderr and records nothing. 99999999999
  // does not fit in 32 bits, and "10," ends in an empty list item.
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("usage:"), std::string::npos);
  EXPECT_TRUE(Rows("select * from kivoio_smshistory").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadCommandLine,
    ::testing::Values(BadLine{"NoCommand", {}}, BadLine{"UnknownCommand", {"send"}},
                      BadLine{"CountNotANumber", {"can-send", "zhangsan", "1x"}},
                      BadLine{"CountOutOfRange", {"can-send", "zhangsan", "99999999999"}},
                      BadLine{"MissingArgument", {"record", "2", "t", "f", "c"}},
                      BadLine{"UserIdNotANumber", {"record", "two", "t", "f", "c", "u"}},
                      BadLine{"ZeroThreads", {"--threads", "0", "can-send", "a", "1"}},
                      BadLine{"UnknownOption", {"--fast", "can-send", "a", "1"}},
                      BadLine{"BadBenchRows", {"bench", "--rows", "10,"}}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

TEST_F(QuotaCaller, HelpNamesTheCodePageConversion) {
  Outcome o = Run({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("UTF-8"), std::string::npos);
  EXPECT_NE(o.out.find("ANSI code page"), std::string::npos);
}

// A short run of the bench: every line is there and the real database is untouched.
TEST_F(QuotaCaller, BenchSmokeRun) {
  Outcome o = Run({"bench", "--rows", "100", "--threads", "1,2", "--calls", "10"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.empty()) << o.err;
  for (const char* what : {"CanSend", "RecordSms", "baseline"}) {
    std::size_t lines = 0;
    // Each search starts one past the last hit, so it counts every occurrence of the label in the
    // output. The bench must leave the quota database's history empty and write no day log.
    for (std::size_t at = o.out.find(what); at != std::string::npos; at = o.out.find(what, at + 1)) ++lines;
    EXPECT_GE(lines, 2u) << what << "\n" << o.out;
  }
  EXPECT_NE(o.out.find("check: 20 of 20 records present, 0 error lines"), std::string::npos) << o.out;
  EXPECT_TRUE(Rows("select * from kivoio_smshistory").empty());
  EXPECT_TRUE(LogFiles().empty());
}

}  // namespace
