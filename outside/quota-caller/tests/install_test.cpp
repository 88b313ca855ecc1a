// The quota programs installed with `cmake --install` into a temporary prefix and run
// with the build tree out of reach (a private mount hides it): quota-caller with the
// installed libQuotaguard.so decides and records as the programs of the build tree do,
// relay-settings writes an account, and the quota database is kept from other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/quota-caller/tests/outcome.h"
#include "platform/testing/as_nobody.h"
#include "platform/testing/umask.h"
#include "quotadesk/quotadb/testing/sqlite_direct.h"

namespace fs = std::filesystem;

namespace {

using namespace kivo::quotacaller::test;

// Runs `argv` with its output in a file; `hide` is mounted over with an empty folder
// first when the process may have a mount namespace of its own.
Outcome RunProgram(const Strings& args, const fs::path& scratch, const std::vector<std::string>& env, const fs::path& hide,
            bool* hidden = nullptr) {
  fs::path outFile = scratch / "out.txt";
  fs::path hiddenFlag = scratch / "hidden";
  fs::remove(hiddenFlag);
  pid_t pid = fork();
  if (pid == 0) {
    if (!hide.empty() && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", hide.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0) {
      std::ofstream(hiddenFlag) << "1";
    }
    FILE* out = std::freopen(outFile.c_str(), "w", stdout);
    if (!out || chdir("/") != 0) _exit(126);
    std::vector<char*> argv;
    Strings copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Outcome o;
  int raw = 0;
  waitpid(pid, &raw, 0);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = ReadFile(outFile);
  if (hidden) *hidden = fs::exists(hiddenFlag);
  return o;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kivo-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "kivo" / "db");
    fs::copy_file(KIVO_TEST_SAMPLE_SERVER_DB, root_ / "kivo" / "db" / "kivodb.mdb");
    std::ofstream(root_ / "registry.ini") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\KivoServer]\nINSTALLDIR="
                                          << (root_ / "kivo").string() << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "KIVO_ACP=GBK", "KIVO_REGISTRY=" + (root_ / "registry.ini").string(),
            "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (root_ / "ld").string()};
  }

  // The loader's trace of every run so far: each file a process opened.
  std::string LoaderTrace() const {
    std::string all;
    for (const fs::directory_entry& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().rfind("ld.", 0) == 0) all += ReadFile(e.path());
    }
    return all;
  }

  // can-send for a user with the right, can-send after the right is taken away, and a
  // record: the two answers and the history rows.
  Strings Scenario(const fs::path& program, const fs::path& quotaDb, const fs::path& hide, bool* hidden) {
    Strings seen;
    seen.push_back(RunProgram({program.string(), "can-send", "zhangsan", "1"}, root_, Env(), hide, hidden).out);
    kivo::testing::SqliteExec(quotaDb, "update kivoio_user_config set smsright = 0 where userid = 2");
    seen.push_back(RunProgram({program.string(), "can-send", "zhangsan", "1"}, root_, Env(), hide).out);
    Outcome o = RunProgram({program.string(), "record", "2", "13800000000", "me", "你好", "u1"}, root_, Env(), hide);
    seen.push_back(std::to_string(o.status));
    for (const std::string& row : kivo::testing::SqliteRows(
             quotaDb, "select userid, [to], [from], content, uniqueid, issent, isclear from kivoio_smshistory")) {
      seen.push_back(row);
    }
    seen.push_back(kivo::testing::SqliteRows(quotaDb, "select usedtotal from kivoio_user_config where userid = 2")
                       .at(0));
    return seen;
  }

  // `cmake --install` of the build tree into root_/prefix.
  fs::path Install() {
    fs::path prefix = root_ / "prefix";
    Outcome install = RunProgram({KIVO_CMAKE_COMMAND, "--install", KIVO_BUILD_DIR, "--prefix", prefix.string()},
                                 root_, {"PATH=/usr/bin:/bin"}, {});
    EXPECT_EQ(install.status, 0) << install.out;
    return prefix;
  }

  fs::path root_;
};

// The mode bits of a file, or -1 when it cannot be read.
int ModeOf(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(Installed, QuotaCallerDecidesAndRecordsAsFromTheBuildTree) {
  // The build tree's programs, run from a folder of their own as a host would.
  fs::path tree = root_ / "tree";
  fs::create_directories(tree);
  for (const char* file : {QUOTA_CALLER, QUOTAGUARD_LIB, KIVO_ACCESSFN, KIVO_TEST_QUOTA_DB}) {
    fs::copy_file(file, tree / fs::path(file).filename());
  }
  Strings fromTree = Scenario(tree / "quota-caller", tree / "kivoioctr.mdb", {}, nullptr);
  ASSERT_EQ(fromTree, (Strings{"true\n", "false\n", "0", "2|13800000000|me|你好|u1|0|0", "1"}));

  fs::path prefix = Install();
  ASSERT_FALSE(HasFailure());
  for (const char* file : {"bin/quota-caller", "bin/Quotadesk", "bin/Warden", "bin/Relaycore", "bin/relay-settings",
                           "bin/kivoioctr.mdb", "lib/libQuotaguard.so", "lib/kivo_accessfn.so"}) {
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  }
  // No installed file names the build tree (run paths, compiled-in paths); the debug
  // information, which only names where the sources were compiled, is left out.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(prefix)) {
    if (!e.is_regular_file()) continue;
    if (ReadFile(e.path()).rfind("\x7f" "ELF", 0) != 0) {
      EXPECT_EQ(ReadFile(e.path()).find(KIVO_BUILD_DIR), std::string::npos) << e.path();
      continue;
    }
    fs::path bare = root_ / "bare";
    Outcome strip = RunProgram({"/usr/bin/objcopy", "--strip-debug", e.path().string(), bare.string()}, root_,
                               {"PATH=/usr/bin:/bin"}, {});
    std::string content = ReadFile(strip.status == 0 ? bare : e.path());
    EXPECT_EQ(content.find(KIVO_BUILD_DIR), std::string::npos) << e.path();
    fs::remove(bare);
  }
  // The quota database is delivered empty.
  EXPECT_EQ(kivo::testing::SqliteRows(prefix / "bin" / "kivoioctr.mdb", "select count(*) from kivoio_smshistory"),
            Strings{"0"});

  fs::remove_all(root_ / "tree");
  for (const fs::directory_entry& e : fs::directory_iterator(root_)) {
    if (e.path().filename().string().rfind("ld.", 0) == 0) fs::remove(e.path());
  }
  bool hidden = false;
  bool canHide = std::string(prefix).rfind(KIVO_BUILD_DIR, 0) != 0;
  Strings installed =
      Scenario(prefix / "bin" / "quota-caller", prefix / "bin" / "kivoioctr.mdb", canHide ? KIVO_BUILD_DIR : "", &hidden);
  EXPECT_EQ(installed, fromTree);
  std::string trace = LoaderTrace();
  EXPECT_NE(trace.find((prefix / "lib" / "libQuotaguard.so").string()), std::string::npos);
  EXPECT_NE(trace.find((prefix / "lib" / "kivo_accessfn.so").string()), std::string::npos);
  EXPECT_EQ(trace.find(KIVO_BUILD_DIR), std::string::npos);
  if (!hidden) std::fprintf(stderr, "the build tree could not be hidden; the loader's trace alone shows it unused\n");

  // The installed settings writer prepares an account on its own, as the demo does.
  const fs::path settings = root_ / "setting.dat";
  const fs::path writer = prefix / "bin" / "relay-settings";
  const fs::path hide = canHide ? fs::path(KIVO_BUILD_DIR) : fs::path();
  EXPECT_EQ(RunProgram({writer.string(), settings.string(), "USERNAME=demo", "SMS_SERVER_ADDR=127.0.0.1"}, root_, Env(),
                       hide).status,
            0);
  Outcome shown = RunProgram({writer.string(), settings.string(), "--show"}, root_, Env(), hide);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("USERNAME=demo\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("SMS_SERVER_ADDR=127.0.0.1\n"), std::string::npos) << shown.out;
  EXPECT_EQ(LoaderTrace().find(KIVO_BUILD_DIR), std::string::npos);
}

// The quota database holds every recorded SMS text and number: readable and writable by
// its owner and group only, and so are the companions SQLite makes beside it.
TEST_F(Installed, QuotaDatabaseIsKeptFromOtherUsers) {
  fs::path prefix = Install();
  ASSERT_FALSE(HasFailure());
  const fs::path db = prefix / "bin" / "kivoioctr.mdb";
  EXPECT_EQ(ModeOf(db), 0660);
  {
    // A wide umask must not widen them.
    kivo::testing::ScopedUmask wide(022);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* read = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "pragma journal_mode", -1, &read, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)), "wal");
    sqlite3_finalize(read);
    ASSERT_EQ(sqlite3_exec(h, "insert into kivoio_dept(deptid, deptparentid, deptname, sortid) values(1, 0, 'a', 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The -wal and -shm files live while a connection is open.
    EXPECT_EQ(ModeOf(db.string() + "-wal"), 0660);
    EXPECT_EQ(ModeOf(db.string() + "-shm"), 0660);
    sqlite3_close(h);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "not root: the attempt as another user (nobody) needs root to become nobody";
  // Every folder on the way may be passed by anyone; only the file's own mode keeps nobody out.
  for (fs::path folder = db.parent_path(); folder != root_.parent_path(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  const auto canRead = [](const fs::path& file) {
    return kivo::testing::RunAsNobody([&file] {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      return errno == EACCES ? 1 : 2;
    });
  };
  EXPECT_EQ(canRead(prefix / "bin" / "quota-caller"), 0);  // the way there is open
  EXPECT_EQ(canRead(db), 1);
}

}  // namespace
