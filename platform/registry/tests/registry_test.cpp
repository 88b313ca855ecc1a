/*
 * Checks the registry library and the kivo-reg command against a store file in a fresh temporary
 * folder for each test, which KIVO_REGISTRY points at. Library tests write with Put, SetString and
 * DeleteValue and read back through Key::Open and QueryString, checking the exact file text,
 * buffer limits, file modes and leftover files. Command tests run the built binary through a shell
 * and check its exit status, stdout and the stderr file. Tests that need root act as nobody to
 * plant links, FIFOs, foreign files and a held folder lock in a sticky shared folder, then check
 * that the store is refused and left as it was.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "platform/codepage/codepage.h"
#include "platform/testing/as_nobody.h"
#include "platform/writelock/held_lock.h"

using namespace kivo::registry;
namespace fs = std::filesystem;

namespace {

// The store lies two folders below the temporary folder, and neither folder exists at first, so
// the first write must make them.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo_registry_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ / "etc" / "kivo" / "registry.ini";
    // Overwrites any inherited value; kivo-reg children started through popen inherit it, so they
    // use the same store.
    setenv("KIVO_REGISTRY", store_.c_str(), 1);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    unsetenv("KIVO_REGISTRY");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes the text byte for byte, so the CR LF ends in kSample reach the file unchanged.
  void Put(const std::string& text) {
    fs::create_directories(store_.parent_path());
    std::ofstream f(store_, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string Text() const { return Text(store_); }
  // Static so it can read any file, such as the store in a shared folder.
  static std::string Text(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Runs kivo-reg with arguments (shell-quoted by the caller); returns exit status.
  // With `limit` seconds, a run that takes longer is ended (status 124).
  int Run(const std::string& args, std::string* out = nullptr, int limit = 0) {
    // The arguments are pasted into a shell command, so the caller quotes them. Stderr goes to
    // dir_/err and is overwritten by each run, so Err always shows the latest run.
    std::string cmd = (limit > 0 ? "timeout " + std::to_string(limit) + " " : std::string()) +
                      KIVO_REG_BIN + " " + args + " 2>" + (dir_ / "err").string();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    // A run ended by a signal gives -1; timeout's 124 is an ordinary exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() const {
    std::ifstream f(dir_ / "err");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path dir_, store_;
};

// Holds a comment line, a blank line, a section with the abbreviated root HKCR and two CR LF
// lines. The last value keeps its inner quotes because it does not both begin and end with a
// quote.
const char kSample[] =
    "; test store\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\PeloServer]\n"
    "INSTALLDIR=/opt/pelo\n"
    "@=default text\n"
    "\n"
    "[HKEY_CLASSES_ROOT\\.htm]\n"
    "@=htmlfile\n"
    "[HKCR\\htmlfile\\shell\\open\\command]\r\n"
    "@=/usr/bin/browser \"%1\"\r\n";

}  // namespace

TEST_F(RegistryTest, StorePathFromEnvironment) {
  // StorePath reads the environment on each call, so unsetting the variable switches it to the
  // default at once.
  EXPECT_EQ(StorePath(), store_);
  unsetenv("KIVO_REGISTRY");
  EXPECT_EQ(StorePath(), fs::path("/etc/kivo/registry.ini"));
}

TEST_F(RegistryTest, OpenMissingFileOrKey) {
  std::optional<Key> key;
  // With no store at all, the result is kFileNotFound and not kAccessDenied, and key is not set.
  EXPECT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer", key), kFileNotFound);
  EXPECT_FALSE(key.has_value());
  Put(kSample);
  EXPECT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\Other", key), kFileNotFound);
  // The same subkey under another root is not found, because sections match on the whole path,
  // root included.
  EXPECT_EQ(Key::Open(Root::CurrentUser, u"SOFTWARE\\Morvane\\PeloServer", key), kFileNotFound);
  EXPECT_FALSE(key.has_value());
  // A parent of an existing key exists, as in the registry.
  EXPECT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane", key), kSuccess);
}

TEST_F(RegistryTest, ReadValueAndDefault) {
  Put(kSample);
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer", key), kSuccess);
  // v is preset so that a failed query can be seen to leave it alone.
  std::u16string v = u"untouched";
  EXPECT_EQ(key->QueryString(u"INSTALLDIR", v, 260), kSuccess);
  EXPECT_EQ(v, u"/opt/pelo");
  // An empty name is looked up as "@", the default value.
  EXPECT_EQ(key->QueryString(u"", v, 260), kSuccess);
  EXPECT_EQ(v, u"default text");
  v = u"untouched";
  EXPECT_EQ(key->QueryString(u"MISSING", v, 260), kFileNotFound);
  EXPECT_EQ(v, u"untouched");

  ASSERT_EQ(Key::Open(Root::ClassesRoot, u".htm", key), kSuccess);
  EXPECT_EQ(key->QueryString(u"", v, 260), kSuccess);
  EXPECT_EQ(v, u"htmlfile");
  // Abbreviated root in the file, CR LF line ends.
  ASSERT_EQ(Key::Open(Root::ClassesRoot, u"htmlfile\\shell\\open\\command", key), kSuccess);
  // Matches the [HKCR\...] section because its root is spelled out on reading; the trailing CR is
  // dropped and the inner quotes are kept.
  EXPECT_EQ(key->QueryString(u"", v, 260), kSuccess);
  EXPECT_EQ(v, u"/usr/bin/browser \"%1\"");
}

TEST_F(RegistryTest, CaseInsensitiveNames) {
  Put(kSample);
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"software\\MORVANE\\peloserver", key), kSuccess);
  std::u16string v;
  EXPECT_EQ(key->QueryString(u"installdir", v, 260), kSuccess);
  EXPECT_EQ(v, u"/opt/pelo");
  std::string a;
  // The narrow query also matches the name without regard to case.
  EXPECT_EQ(key->QueryStringA("InstallDir", a, 260), kSuccess);
  EXPECT_EQ(a, "/opt/pelo");
}

TEST_F(RegistryTest, BufferLimitEdge) {
  // 259 characters plus the terminator fill a buffer of 260 exactly; 260 characters need 261.
  std::u16string v259(259, u'x'), v260(260, u'y');
  // The first SetString on a missing store makes the folders and the file.
  ASSERT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\T", u"a", v259), kSuccess);
  ASSERT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\T", u"b", v260), kSuccess);
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\T", key), kSuccess);
  std::u16string out = u"keep";
  EXPECT_EQ(key->QueryString(u"a", out, 260), kSuccess);
  EXPECT_EQ(out, v259);
  out = u"keep";
  // kMoreData leaves out untouched.
  EXPECT_EQ(key->QueryString(u"b", out, 260), kMoreData);
  EXPECT_EQ(out, u"keep");
  EXPECT_EQ(key->QueryString(u"b", out, 261), kSuccess);
  EXPECT_EQ(out, v260);
  std::string narrow = "keep";
  // The value is ASCII, so its narrow form also needs 261 bytes and fails with 260.
  EXPECT_EQ(key->QueryStringA("b", narrow, 260), kMoreData);
  EXPECT_EQ(narrow, "keep");
  EXPECT_EQ(key->QueryStringA("a", narrow, 260), kSuccess);
  EXPECT_EQ(narrow.size(), 259u);
}

TEST_F(RegistryTest, NarrowQueryOfChineseValue) {
  // The file holds the value in UTF-8, and the narrow query returns it in the ANSI code page; both
  // are checked byte for byte.
  ASSERT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer", u"INSTALLDIR",
                      u"/opt/短信"),
            kSuccess);
  EXPECT_NE(Text().find("INSTALLDIR=/opt/\xE7\x9F\xAD\xE4\xBF\xA1"), std::string::npos);  // UTF-8
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer", key), kSuccess);
  std::string a;
  EXPECT_EQ(key->QueryStringA("INSTALLDIR", a, 260), kSuccess);
  EXPECT_EQ(a, "/opt/\xB6\xCC\xD0\xC5");  // GBK
  // Buffer counted in bytes of the ANSI text: 9 bytes + terminator.
  std::string b = "keep";
  // The narrow text is 9 bytes, so 9 bytes of buffer fail for want of room for the terminator and
  // 10 succeed.
  EXPECT_EQ(key->QueryStringA("INSTALLDIR", b, 9), kMoreData);
  EXPECT_EQ(b, "keep");
  EXPECT_EQ(key->QueryStringA("INSTALLDIR", b, 10), kSuccess);
}

TEST_F(RegistryTest, SetDeleteRoundTrip) {
  // Shows that the write that follows makes the folders itself.
  EXPECT_FALSE(fs::exists(store_.parent_path()));
  ASSERT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR", u"/opt/kivo"),
            kSuccess);
  struct stat st{};
  ASSERT_EQ(stat(store_.c_str(), &st), 0);
  // A store made from nothing gets 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"", u"dflt"), kSuccess);
  // The lower-case names find the existing section and line, and the line keeps its stored
  // spelling "INSTALLDIR", as the expected text shows.
  ASSERT_EQ(SetString(Root::LocalMachine, u"software\\morvane\\kivoserver", u"installdir", u"/srv/kivo"),
            kSuccess);
  // A new section follows a blank line that is inserted because the file's last line is not blank.
  ASSERT_EQ(SetString(Root::CurrentUser, u"Other", u"spaces", u"  padded  "), kSuccess);
  // A value enclosed in quotes is written inside one more pair of quotes, so reading strips only
  // the added pair.
  ASSERT_EQ(SetString(Root::CurrentUser, u"Other", u"quoted", u"\"q\""), kSuccess);
  // Each line ends in LF with no BOM. "@=dflt" follows the last non-blank line of its section.
  EXPECT_EQ(Text(),
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\KivoServer]\n"
            "INSTALLDIR=/srv/kivo\n"
            "@=dflt\n"
            "\n"
            "[HKEY_CURRENT_USER\\Other]\n"
            "spaces=\"  padded  \"\n"
            "quoted=\"\"q\"\"\n");
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::CurrentUser, u"Other", key), kSuccess);
  std::u16string v;
  EXPECT_EQ(key->QueryString(u"spaces", v, 260), kSuccess);
  EXPECT_EQ(v, u"  padded  ");
  EXPECT_EQ(key->QueryString(u"quoted", v, 260), kSuccess);
  EXPECT_EQ(v, u"\"q\"");

  EXPECT_EQ(DeleteValue(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR"), kSuccess);
  // Deleting the same value again finds nothing, and neither does deleting from a missing key.
  EXPECT_EQ(DeleteValue(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR"), kFileNotFound);
  EXPECT_EQ(DeleteValue(Root::LocalMachine, u"SOFTWARE\\Nope", u"x"), kFileNotFound);
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", key), kSuccess);
  EXPECT_EQ(key->QueryString(u"INSTALLDIR", v, 260), kFileNotFound);
  EXPECT_EQ(key->QueryString(u"@", v, 260), kSuccess);
  EXPECT_EQ(v, u"dflt");
  // The key stays after its last value is deleted.
  EXPECT_EQ(DeleteValue(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"@"), kSuccess);
  // The key survives the loss of its last value, because its section header stays in the file.
  EXPECT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", key), kSuccess);
  // No temporary files left.
  int count = 0;
  // Only registry.ini is left: the temporary file of each save was renamed over it.
  for (auto& e : fs::directory_iterator(store_.parent_path())) { (void)e; ++count; }
  EXPECT_EQ(count, 1);
}

TEST_F(RegistryTest, RejectsLineBreaks) {
  // These are rejected before the store is opened, so no folder or file is made (checked below).
  EXPECT_EQ(SetString(Root::LocalMachine, u"K", u"v", u"a\nb"), EINVAL);
  EXPECT_EQ(SetString(Root::LocalMachine, u"K", u"v", u"a\rb"), EINVAL);
  EXPECT_EQ(SetString(Root::LocalMachine, u"K", u"a\nb", u"x"), EINVAL);
  EXPECT_EQ(SetString(Root::LocalMachine, u"K", u"a=b", u"x"), EINVAL);
  EXPECT_FALSE(fs::exists(store_));
  // Anything else goes: '=' and ';' in values, Chinese, an empty value.
  ASSERT_EQ(SetString(Root::LocalMachine, u"K", u"v", u"a=b;c [d]"), kSuccess);
  // An empty value is written as "e=" and read back empty.
  ASSERT_EQ(SetString(Root::LocalMachine, u"K", u"e", u""), kSuccess);
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"K", key), kSuccess);
  std::u16string v;
  EXPECT_EQ(key->QueryString(u"v", v, 260), kSuccess);
  EXPECT_EQ(v, u"a=b;c [d]");
  EXPECT_EQ(key->QueryString(u"e", v, 260), kSuccess);
  EXPECT_EQ(v, u"");
}

TEST_F(RegistryTest, CommandSetGetDelete) {
  std::string out;
  EXPECT_EQ(Run("--help", &out), 0);
  EXPECT_NE(out.find("kivo-reg get"), std::string::npos);

  // With no store, get reports not found and exits 1.
  EXPECT_EQ(Run("get HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR", &out), 1);
  EXPECT_NE(Err().find("not found"), std::string::npos);

  EXPECT_EQ(Run("set HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR '/opt/kivo 短信'"), 0);
  // '' names the default value of the key.
  EXPECT_EQ(Run("set HKEY_CLASSES_ROOT .htm '' htmlfile"), 0);
  EXPECT_EQ(Run("get HKEY_LOCAL_MACHINE 'software\\morvane\\kivoserver' installdir", &out), 0);
  EXPECT_EQ(out, "/opt/kivo 短信\n");
  // A lower-case root and "@" both work on the command line.
  EXPECT_EQ(Run("get hkcr .htm @", &out), 0);
  EXPECT_EQ(out, "htmlfile\n");
  // Without a value name, get lists name=value lines.
  EXPECT_EQ(Run("get HKCR .htm", &out), 0);
  EXPECT_EQ(out, "@=htmlfile\n");

  // What the command wrote, the library reads.
  std::optional<Key> key;
  ASSERT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", key), kSuccess);
  std::u16string v;
  EXPECT_EQ(key->QueryString(u"INSTALLDIR", v, 260), kSuccess);
  EXPECT_EQ(v, u"/opt/kivo 短信");

  EXPECT_EQ(Run("delete HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR"), 0);
  EXPECT_EQ(Run("get HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR"), 1);
  // A second delete of the same value exits 1 with "not found" on stderr.
  EXPECT_EQ(Run("delete HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR"), 1);
  EXPECT_NE(Err().find("not found"), std::string::npos);
}

TEST_F(RegistryTest, CommandErrors) {
  // No arguments at all is a usage error (exit 2).
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(Run("frob HKLM x"), 2);
  EXPECT_EQ(Run("get HKXX 'SOFTWARE' x"), 2);
  EXPECT_NE(Err().find("unknown root"), std::string::npos);
  // Only four arguments after the program name, where set needs five, so the exit status is 2.
  EXPECT_EQ(Run("set HKLM 'SOFTWARE'  x"), 2);
  // The value holds a newline, so SetString gives EINVAL and the command exits 1, naming the line
  // break.
  EXPECT_EQ(Run("set HKLM SOFTWARE x \"$(printf 'a\\nb')\""), 1);
  EXPECT_NE(Err().find("line break"), std::string::npos);
  // A store that cannot be written.
  setenv("KIVO_REGISTRY", "/proc/kivo-no-such/registry.ini", 1);
  // The store's folder cannot be made there, so set exits 1 with "cannot set".
  EXPECT_EQ(Run("set HKLM SOFTWARE x y"), 1);
  EXPECT_NE(Err().find("cannot set"), std::string::npos);
}

namespace {

// Uses lstat so that a link's own mode is read; returns 0 for a missing path.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// The folders made for the store get their modes whatever the umask.
TEST_F(RegistryTest, FoldersAreMadeWithExplicitModes) {
  // With umask 0 nothing is masked, so modes of 0755 and 0644 show that the code sets them itself
  // and does not rely on the umask.
  const mode_t saved = ::umask(0);
  const long rc = SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR", u"/opt/kivo");
  ::umask(saved);
  ASSERT_EQ(rc, kSuccess);
  EXPECT_EQ(ModeOf(dir_ / "etc"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "etc" / "kivo"), 0755u);
  EXPECT_EQ(ModeOf(store_), 0644u);
}

// A save keeps the store's owner, group and mode: an administrator's private store stays
// private, and a store given to a group stays the group's.
TEST_F(RegistryTest, SaveKeepsTheOwnerAndMode) {
  Put(kSample);
  // A save must carry this mode over to the new file that replaces the store.
  ASSERT_EQ(::chmod(store_.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  // Only root can give the file to another group, so the group part is checked only then.
  if (root) {
    ASSERT_EQ(::chown(store_.c_str(), 0, 4244), 0);  // a throwaway group
  }
  struct stat before {};
  ASSERT_EQ(::stat(store_.c_str(), &before), 0);
  ASSERT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR", u"/opt/kivo"),
            kSuccess);
  // A second save, by a delete this time, must also keep the mode and owner.
  ASSERT_EQ(DeleteValue(Root::ClassesRoot, u".htm", u""), kSuccess);
  struct stat after {};
  ASSERT_EQ(::stat(store_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(Text().find("INSTALLDIR=/opt/kivo"), std::string::npos);
  // Marks the run as skipped after the checks, to show that the group part was not covered.
  if (!root) GTEST_SKIP() << "giving the store to another group needs root";
}

// A link in the store's place is never written through: in a shared folder nobody puts
// one there pointing at a file of root's, which kivo-reg run by root must leave alone.
TEST_F(RegistryTest, ALinkInTheStoresPlaceIsNotWrittenThrough) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root "
                    "to check the store against links of other users";
  // mkdtemp makes the folder 0700, and it must be opened up before nobody can reach the shared
  // folder inside it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  const fs::path secret = dir_ / "root-only";
  { std::ofstream(secret) << "secret\n"; }
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const fs::path store = shared / "registry.ini";
  const std::string storePath = store.string(), secretPath = secret.string();
  // The link is made by nobody, so in the sticky folder it belongs to another user, as an
  // outsider's would.
  const int planted = kivo::testing::RunAsNobody(
      [&] { return ::symlink(secretPath.c_str(), storePath.c_str()) == 0 ? 0 : 1; });
  if (planted == kivo::testing::kCannotBecomeNobody)
    GTEST_SKIP() << "this system does not let root become nobody (65534)";
  ASSERT_EQ(planted, 0);
  setenv("KIVO_REGISTRY", storePath.c_str(), 1);

  // Both the library and the command must fail here, with the link still in place and the secret
  // file's text and mode unchanged.
  EXPECT_NE(SetString(Root::LocalMachine, u"SOFTWARE", u"x", u"y"), kSuccess);
  EXPECT_NE(Run("set HKLM SOFTWARE x y"), 0);
  EXPECT_TRUE(fs::is_symlink(store));
  std::ifstream in(secret);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "secret\n");
  EXPECT_EQ(ModeOf(secret), 0600u);
}

// In a shared sticky folder (which the README allows for the store) another user may be
// first: root neither reads nor writes a store that nobody owns or may write, nor waits on a
// FIFO nobody put in its place; a store of root's own made there still works.
TEST_F(RegistryTest, RootRefusesAStoreAnotherUserControls) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  const fs::path store = shared / "registry.ini";
  const std::string storePath = store.string();
  setenv("KIVO_REGISTRY", storePath.c_str(), 1);
  const std::string theirs = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\KivoServer]\nINSTALLDIR=/home/nobody\n";
  // Creates the file as the caller and then sets the mode exactly, whatever the umask.
  auto plantFile = [&](mode_t mode) {  // the mode exactly, whatever the umask
    return kivo::testing::PlantFile(storePath.c_str(), theirs, mode) == 0 && ::chmod(storePath.c_str(), mode) == 0
               ? 0
               : 1;
  };
  struct Case {
    const char* what;
    std::function<int()> plantAsNobody;
    std::function<bool()> thenAsRoot;
    const char* reason;
  };
  // Each case names what is planted (as nobody, then as root) and the reason text expected on
  // stderr.
  const Case cases[] = {
      {"nobody's store", [&] { return plantFile(0644); }, [] { return true; }, "owned by uid 65534"},
      {"root's store that others may write", [&] { return 0; },
       [&] { return plantFile(0646) == 0 && ::chown(storePath.c_str(), 0, 0) == 0; }, "other users may write it"},
      {"root's store that its group may write", [&] { return 0; },
       [&] { return plantFile(0664) == 0 && ::chown(storePath.c_str(), 0, 4244) == 0; },
       "its group may write it"},
      {"a FIFO", [&] { return ::mkfifo(storePath.c_str(), 0666) == 0 ? 0 : 1; }, [] { return true; },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file; root may remove it even in the sticky folder.
    fs::remove(store);
    const int planted = kivo::testing::RunAsNobody(c.plantAsNobody);
    if (planted == kivo::testing::kCannotBecomeNobody)
      GTEST_SKIP() << "this system does not let root become nobody (65534)";
    ASSERT_EQ(planted, 0);
    ASSERT_TRUE(c.thenAsRoot());
    struct stat before {};
    // The inode, owner and mode are compared after the three commands: a changed inode would mean
    // a save replaced the file.
    ASSERT_EQ(::lstat(storePath.c_str(), &before), 0);

    std::optional<Key> key;
    // Every case is refused for reading as well as writing.
    EXPECT_EQ(Key::Open(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", key), kAccessDenied);
    std::string out;
    // A read that waited on the FIFO would be ended by the timeout (status 124).
    EXPECT_EQ(Run("get HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR", &out, 10), 1);
    // A refused store prints nothing on stdout; stderr names the store's path and the reason.
    EXPECT_EQ(out, "");
    EXPECT_NE(Err().find(storePath), std::string::npos) << Err();
    EXPECT_NE(Err().find(c.reason), std::string::npos) << Err();
    // set and delete are refused for the same reason, and each is bounded by the timeout.
    EXPECT_EQ(Run("set HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR /opt/kivo", nullptr, 10), 1);
    EXPECT_NE(Err().find(c.reason), std::string::npos) << Err();
    EXPECT_EQ(Run("delete HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR", nullptr, 10), 1);
    EXPECT_NE(Err().find(c.reason), std::string::npos) << Err();
    struct stat after {};
    ASSERT_EQ(::lstat(storePath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The text is compared only for regular files, since reading a FIFO would block.
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(Text(store), theirs);
    }
  }

  // With the planted file gone, root's own store made in the shared folder works, and it is owned
  // by root with mode 0644.
  fs::remove(store);
  std::string out;
  EXPECT_EQ(Run("set HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR /opt/kivo"), 0) << Err();
  EXPECT_EQ(Run("get HKLM 'SOFTWARE\\Morvane\\KivoServer' INSTALLDIR", &out), 0) << Err();
  EXPECT_EQ(out, "/opt/kivo\n");
  struct stat made {};
  ASSERT_EQ(::stat(storePath.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(made.st_mode & 07777, 0644u);
}

// Anyone who can open the store's folder can take the writers' lock; root's kivo-reg set
// gives up after a bounded wait and says why, the store unchanged.
TEST_F(RegistryTest, AFolderLockAnotherUserHoldsStallsNoWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user (nobody) needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Put(kSample);
  // The folder's writers' lock is held by nobody for the whole test.
  kivo::writelock::testing::HeldByNobody holder(store_.parent_path().string());
  if (!holder.Held()) GTEST_SKIP() << "nobody could not take the folder's lock here";
  kivo::writelock::testing::PausesOnlyClock clock;
  // Installs the test clock for the writer's waits; clock.Waited() then reports how long it
  // waited, which must reach kLongestWait.
  kivo::writelock::ScopedClock useClock(clock);
  // Runs on its own thread so that a writer that never gives up is caught by the 5-second wait and
  // does not hang the test.
  auto written = std::async(std::launch::async, [] {
    return SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR", u"/opt/kivo");
  });
  const bool returned = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Releases the lock so that a stuck writer can finish and written.get() returns.
  if (!returned) holder.Release();  // lets a writer that waits end
  EXPECT_TRUE(returned) << "the writer waited for as long as nobody held the lock";
  EXPECT_EQ(written.get(), EWOULDBLOCK);
  EXPECT_GE(clock.Waited(), kivo::writelock::kLongestWait);
  // The failed write left the store as it was, byte for byte.
  EXPECT_EQ(Text(), kSample);
  holder.Release();
  // Once the lock is free, the same write succeeds.
  EXPECT_EQ(SetString(Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR", u"/opt/kivo"),
            kSuccess);
}
