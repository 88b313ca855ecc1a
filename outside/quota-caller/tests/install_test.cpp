// The quota programs installed with `cmake --install` into a temporary prefix and run
// with the build tree out of reach (a private mount hides it): quota-caller with the
// installed libQuotaguard.so decides and records as the programs of the build tree do,
// relay-settings writes an account, and the quota database is kept from other users.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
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

// Another local user for a run: nobody with these supplementary groups.
struct AsNobody {
  std::vector<gid_t> groups;
};

// Runs `argv` with its output in a file; `hide` is mounted over with an empty folder
// first when the process may have a mount namespace of its own; `as` runs it as nobody.
Outcome RunProgram(const Strings& args, const fs::path& scratch, const std::vector<std::string>& env, const fs::path& hide,
            bool* hidden = nullptr, const std::optional<AsNobody>& as = std::nullopt) {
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
    if (as && (setgroups(as->groups.size(), as->groups.data()) != 0 || setgid(kivo::testing::kNoGroup) != 0 ||
               setuid(kivo::testing::kNobody) != 0)) {
      _exit(kivo::testing::kCannotBecomeNobody);
    }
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

  std::vector<std::string> PlainEnv() const {
    return {"PATH=/usr/bin:/bin", "KIVO_ACP=GBK", "KIVO_REGISTRY=" + (root_ / "registry.ini").string()};
  }
  // With the loader's trace of every file it opens (LoaderTrace).
  std::vector<std::string> Env() const {
    std::vector<std::string> env = PlainEnv();
    env.push_back("LD_DEBUG=files");
    env.push_back("LD_DEBUG_OUTPUT=" + (root_ / "ld").string());
    return env;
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

  // `cmake --install` of the build tree into root_/prefix; its output in `output`.
  fs::path Install(std::string* output = nullptr) {
    fs::path prefix = root_ / "prefix";
    Outcome install = RunProgram({KIVO_CMAKE_COMMAND, "--install", KIVO_BUILD_DIR, "--prefix", prefix.string()},
                                 root_, {"PATH=/usr/bin:/bin"}, {});
    EXPECT_EQ(install.status, 0) << install.out;
    if (output) *output = install.out;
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

// A reinstall over a running system keeps the quota database: the SMS history and every
// quota setting stay, and the output says the file was kept.
TEST_F(Installed, AReinstallKeepsTheQuotaDatabase) {
  std::string first;
  const fs::path prefix = Install(&first);
  ASSERT_FALSE(HasFailure());
  const fs::path db = prefix / "bin" / "kivoioctr.mdb";
  EXPECT_NE(first.find("Installing: " + db.string()), std::string::npos) << first;
  kivo::testing::SqliteExec(db, "insert into kivoio_user_config(userid, smsright, total, righttype, usedtotal) "
                                "values(7, 1, 30, 1, 4)");

  std::string second;
  Install(&second);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(second.find("Kept: " + db.string()), std::string::npos) << second;
  EXPECT_EQ(second.find("Installing: " + db.string() + "\n"), std::string::npos) << second;
  EXPECT_EQ(kivo::testing::SqliteRows(db, "select userid, total, usedtotal from kivoio_user_config"),
            Strings{"7|30|4"});
  EXPECT_EQ(ModeOf(db), 0660);
}

// A group id that names no group here: a throwaway group for one test.
gid_t UnusedGroup() {
  for (gid_t g = 47000; g < 48000; ++g) {
    if (::getgrgid(g) == nullptr) return g;
  }
  return 0;
}

// The installed layout lets an administrator who is not root use the quota database
// through its group alone: the program folder stays root's (0755), the database and its
// companions are 0660 root:G. Root uses it before and after, and the operator's own
// sqlite3 (with the extension loaded, as the README shows) changes a setting between.
TEST_F(Installed, AGroupMemberUsesTheQuotaDatabaseInAFolderOnlyRootWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: acting as a member of a throwaway group needs root";
  const fs::path prefix = Install();
  ASSERT_FALSE(HasFailure());
  const fs::path bin = prefix / "bin";
  const fs::path db = bin / "kivoioctr.mdb";
  const gid_t group = UnusedGroup();
  ASSERT_NE(group, 0u);
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = db.string() + suffix;
    EXPECT_TRUE(fs::exists(file)) << file << " is not made at install";
    if (!fs::exists(file)) continue;
    EXPECT_EQ(ModeOf(file), 0660) << file;
    ASSERT_EQ(::chown(file.c_str(), 0, group), 0) << file;
  }
  // The way to the programs and to the Kivo server's database is open to everyone.
  for (fs::path folder = bin; folder != root_.parent_path(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  fs::permissions(root_ / "kivo", fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(root_ / "kivo" / "db", fs::perms::others_exec, fs::perm_options::add);

  const std::string caller = (bin / "quota-caller").string();
  const AsNobody member{{group}};
  EXPECT_EQ(RunProgram({caller, "record", "2", "13800000001", "me", "root before", "u1"}, root_, PlainEnv(), {}).status, 0);
  const Outcome sqlite = RunProgram({"/usr/bin/sqlite3", "-cmd", ".load " + (prefix / "lib" / "kivo_accessfn.so").string(),
                                     db.string(), "update kivoio_user_config set smsright = 0 where userid = 2"},
                                    root_, PlainEnv(), {});
  EXPECT_EQ(sqlite.status, 0) << sqlite.out;
  // The member reads (the right just taken away) and writes.
  EXPECT_EQ(RunProgram({caller, "can-send", "zhangsan", "1"}, root_, PlainEnv(), {}, nullptr, member).out, "false\n");
  EXPECT_EQ(RunProgram({caller, "record", "2", "13800000002", "me", "member", "u2"}, root_, PlainEnv(), {}, nullptr, member)
                .status,
            0);
  EXPECT_EQ(RunProgram({caller, "record", "2", "13800000003", "me", "root after", "u3"}, root_, PlainEnv(), {}).status, 0);
  EXPECT_EQ(RunProgram({caller, "can-send", "zhangsan", "1"}, root_, PlainEnv(), {}).out, "false\n");

  // Nothing new in the program folder, and the companions still the group's.
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((db.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_gid, group) << suffix;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << suffix;
  }
  EXPECT_EQ(ModeOf(bin), 0755);
  EXPECT_EQ(kivo::testing::SqliteRows(db, "select uniqueid, content from kivoio_smshistory order by uniqueid"),
            (Strings{"u1|root before", "u2|member", "u3|root after"}));
}

// The value of the first `key=` line of a unit file.
std::string UnitValue(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The installed systemd unit of kivo-scmd runs the installed manager in the foreground
// with the operator's environment file, and systemd's own checker finds nothing wrong in
// it; a reinstall replaces the unit but keeps the operator's environment file.
TEST_F(Installed, TheManagersSystemdUnitRunsTheInstalledManager) {
  const fs::path prefix = Install();
  ASSERT_FALSE(HasFailure());
  const fs::path unit = prefix / "lib" / "systemd" / "system" / "kivo-scmd.service";
  const fs::path env = prefix / "etc" / "kivo-scmd.env";
  const std::string text = ReadFile(unit);
  ASSERT_FALSE(text.empty()) << unit << " is not installed";
  EXPECT_EQ(UnitValue(text, "ExecStart"), (prefix / "bin" / "kivo-scmd").string() + " --foreground");
  EXPECT_EQ(UnitValue(text, "EnvironmentFile"), env.string());
  EXPECT_NE(ReadFile(env).find("\nKIVO_SCM_DIR=/var/lib/kivo-scm\n"), std::string::npos);

  std::ofstream(env, std::ios::app) << "KIVO_PIPE_DIR=/run/kivo/mine\n";
  std::string again;
  Install(&again);
  EXPECT_NE(again.find("Kept: " + env.string()), std::string::npos) << again;
  EXPECT_NE(ReadFile(env).find("KIVO_PIPE_DIR=/run/kivo/mine\n"), std::string::npos);

  // Started as systemd starts it (the file's settings, the manager's folder moved to a fresh
  // one): it says "ready" and stays in the foreground, the process systemd watches, until
  // SIGTERM ends it.
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  std::istringstream lines(ReadFile(env));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    environment.push_back(line.rfind("KIVO_SCM_DIR=", 0) == 0 ? "KIVO_SCM_DIR=" + (root_ / "scm").string() : line);
  }
  std::vector<std::string> command;
  std::istringstream words(UnitValue(text, "ExecStart"));
  for (std::string word; words >> word;) command.push_back(word);
  std::vector<char*> argv, envp;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t manager = ::fork();
  if (manager == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(said, "ready\n");
  EXPECT_EQ(::waitpid(manager, nullptr, WNOHANG), 0) << "the manager left the foreground";
  ::kill(manager, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(manager, &status, 0), manager);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed here: the unit is not checked by systemd";
  }
  const fs::path log = root_ / "verify.txt";
  const std::string verify = "/usr/bin/systemd-analyze verify '" + unit.string() + "' > '" + log.string() + "' 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << ReadFile(log);
  // Warnings (an unknown setting, a value it ignores) leave the exit code 0.
  EXPECT_EQ(ReadFile(log).find("kivo-scmd.service"), std::string::npos) << ReadFile(log);
}

// Every installed program answers --help on standard output and ends at once, the
// windows too where no display is (the environment names none).
TEST_F(Installed, EveryProgramAnswersHelp) {
  const fs::path prefix = Install();
  ASSERT_FALSE(HasFailure());
  struct Program {
    const char* name;
    const char* usage;  // the start of its answer
  };
  const Program programs[] = {
      {"Relaycore", "Usage: Relaycore"},         {"Relaypanel", "Usage: Relaypanel"},
      {"Warden", "Usage: Warden"},               {"Quotadesk", "Usage: Quotadesk"},
      {"kivo-scmd", "Usage: kivo-scmd"},         {"kivo-sc", "Usage: kivo-sc"},
      {"kivo-reg", "Usage:"},                    {"kivo-mkdb", "usage: kivo-mkdb"},
      {"relay-settings", "Usage: relay-settings"}, {"kivo-server-sim", ""},
      {"kivo-server-ctl", ""},                   {"smsgw-sim", ""},
      {"smsgw-ctl", ""},                         {"smsgw-probe", ""},
      {"quota-caller", ""},
  };
  std::size_t checked = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(prefix / "bin")) {
    const bool isProgram = e.is_regular_file() && (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none &&
                           e.path().extension() != ".so";
    if (!isProgram) continue;
    const std::string name = e.path().filename().string();
    const auto known = std::find_if(std::begin(programs), std::end(programs),
                                    [&](const Program& p) { return name == p.name; });
    ASSERT_NE(known, std::end(programs)) << name << " is installed but not in this table";
    // A program that waits (for a display, a manager or a key) is ended after 20 s.
    const Outcome o = RunProgram({"/usr/bin/timeout", "-k", "5", "20", e.path().string(), "--help"}, root_,
                                 {"PATH=/usr/bin:/bin", "KIVO_SCM_DIR=" + (root_ / "no-manager").string()}, {});
    EXPECT_EQ(o.status, 0) << name << "\n" << o.out;
    EXPECT_EQ(o.out.rfind(known->usage, 0), 0u) << name << "\n" << o.out;
    EXPECT_GT(o.out.size(), 40u) << name << "\n" << o.out;
    ++checked;
  }
  EXPECT_EQ(checked, std::size(programs));
}

}  // namespace
