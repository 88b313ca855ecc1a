// The folder-and-file trust rules, on real folders; the attempts of another user are made
// as nobody.
#include "platform/fstrust/fstrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/testing/as_nobody.h"
#include "platform/testing/short_temp.h"
#include "platform/testing/umask.h"

namespace kivo::fstrust {
namespace {

namespace fs = std::filesystem;
using kivo::testing::kNobody;
using kivo::testing::RunAsNobody;
using kivo::testing::ScopedUmask;

// Masks to the permission bits plus setuid, setgid and sticky (07777), so a test can compare
// against modes like 02770 or 01777. lstat reports a link's own mode rather than its target's. A
// missing path gives 0, which makes a mode check fail instead of the test crashing.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Follows links, which is how a test sees what a link ended up pointing at. A missing file reads
// as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own fresh temporary folder and removes it afterwards, so tests never see each
// other's folders, links or files.
class FsTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kivo::testing::MakeShortTempDir("kivo-fstrust-");
    ASSERT_FALSE(dir_.empty());
    // Reachable by nobody, writable by the test only.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be fully removed (one nobody still owns,
    // say) from throwing during teardown.
    fs::remove_all(dir_, ec);
  }
  // A folder of the test with `mode`.
  fs::path Folder(const std::string& name, mode_t mode) {
    const fs::path p = dir_ / name;
    // create_directories applies the umask, so the chmod below is what sets the exact mode,
    // including sticky and setgid bits such as 01777 or 02770.
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path dir_;
};

TEST_F(FsTrustTest, MadeFoldersGetTheirModeWhateverTheUmask) {
  // With umask 0777 a plain mkdirat would leave every new folder at mode 0. Only the explicit
  // fchmod after making can give 0750 and 0711. The folder names come from the decimal value of
  // the mask: "m0" and "m511".
  for (const mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const fs::path top = dir_ / ("m" + std::to_string(mask));
    const fs::path leaf = top / "mid" / "leaf";
    ScopedUmask umask(mask);
    // Rules{} leaves checkAbove off, so the walk makes top and mid with aboveMode 0711 without
    // checking them. The leaf gets 0750.
    const Opened opened = OpenFolder(leaf.string(), Rules{}, Make{0750, 0711});
    ASSERT_TRUE(opened) << opened.reason;
    EXPECT_EQ(ModeOf(leaf), 0750u);
    EXPECT_EQ(ModeOf(top / "mid"), 0711u);
    EXPECT_EQ(ModeOf(top), 0711u);
  }
  // A folder that was there keeps its mode.
  const fs::path kept = Folder("kept", 0700);
  // MakeAt sees EEXIST and reports that it made nothing. SetMadeMode is therefore skipped, and the
  // folder's 0700 survives even though Make asks for 0750.
  ASSERT_TRUE(OpenFolder(kept.string(), Rules{}, Make{0750}));
  EXPECT_EQ(ModeOf(kept), 0700u);
}

TEST_F(FsTrustTest, SetgidHandedOnByTheParentIsKept) {
  const fs::path parent = Folder("shared", 02770);
  // The kernel gives the new folder the parent's setgid bit. SetMadeMode keeps st_mode & S_ISGID,
  // so 0770 becomes 02770. groupMayWrite is needed because 0770 lets the group write.
  ASSERT_TRUE(OpenFolder((parent / "pipe").string(), Rules{.groupMayWrite = true}, Make{0770}));
  EXPECT_EQ(ModeOf(parent / "pipe"), 02770u);
}

TEST_F(FsTrustTest, LinkAsTheLastPartIsRefusedAndNotFollowed) {
  const fs::path target = Folder("target", 0700);
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str()), 0);
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    for (const bool make : {false, true}) {
      // With make, mkdirat on an existing link (even a dangling one) fails with EEXIST and is not
      // treated as an error. The O_NOFOLLOW open then fails, and fstatat sees a link.
      const Opened opened =
          OpenFolder((dir_ / name).string(), Rules{}, make ? std::optional<Make>(Make{0750}) : std::nullopt);
      EXPECT_FALSE(opened);
      EXPECT_EQ(opened.reason, "it is a link");
    }
  }
  EXPECT_EQ(ModeOf(target), 0700u);
  // The dangling link's target must not have been created through the link.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // A link above the last part is resolved, and what it leads to is checked.
  ASSERT_TRUE(OpenFolder((dir_ / "link" / "inner").string(), Rules{.checkAbove = true}, Make{0700}));
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

TEST_F(FsTrustTest, FolderRules) {
  struct Case {
    const char* what;
    mode_t mode;
    Rules rules;
    const char* refusal;  // empty: used
  };
  const Case cases[] = {
      {"private", 0700, {}, ""},
      {"readable by all", 0755, {}, ""},
      {"group may write", 0770, {}, "its group may write it"},
      {"group may write, allowed", 0770, {.groupMayWrite = true}, ""},
      {"others may write", 0777, {.groupMayWrite = true}, "other users may write it"},
      {"shared without sticky bit", 0777, {.sharedWithSticky = true},
       "other users may write it and it has no sticky bit"},
      {"shared with sticky bit", 01777, {.sharedWithSticky = true}, ""},
      {"sticky, not shared", 01777, {}, "other users may write it"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = Folder("f" + std::to_string(n++), c.mode);
    const Opened opened = OpenFolder(p.string(), c.rules);
    // An empty refusal string means the folder must open.
    EXPECT_EQ(static_cast<bool>(opened), *c.refusal == '\0');
    EXPECT_EQ(opened.reason, c.refusal);
  }
  // A missing folder with nothing to fstatat falls through to the errno text. rfind(prefix, 0) ==
  // 0 is a starts-with test.
  EXPECT_EQ(OpenFolder((dir_ / "missing").string(), Rules{}).reason.rfind("cannot open it: ", 0), 0u);
}

TEST_F(FsTrustTest, FoldersAboveMustBeRootsOrOursAndClosedOrSticky) {
  struct Case {
    const char* what;
    mode_t aboveMode;
    const char* refusal;
  };
  const Case cases[] = {
      {"closed", 0755, ""},
      {"group may write", 0775, "other users may write the folder above it, "},
      {"others may write", 0777, "other users may write the folder above it, "},
      {"others may write, sticky", 01777, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path above = Folder("a" + std::to_string(n++), c.aboveMode);
    const fs::path p = above / "inner";
    ASSERT_TRUE(fs::create_directory(p));
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    // Only the check on the folders above can refuse here. The line below opens the same folder
    // without that check as a control.
    const Opened checked = OpenFolder(p.string(), Rules{.checkAbove = true});
    EXPECT_EQ(checked.reason.rfind(c.refusal, 0), 0u) << checked.reason;
    if (*c.refusal != '\0') {
      // The refusal must name the offending folder above, not the inner folder.
      EXPECT_NE(checked.reason.find(above.string()), std::string::npos) << checked.reason;
    }
    EXPECT_TRUE(OpenFolder(p.string(), Rules{})) << "unchecked above";
  }
}

TEST_F(FsTrustTest, FoldersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to nobody";
  const fs::path theirs = Folder("theirs", 0755);
  // A gid of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::mkdir((theirs / "inner").c_str(), 0700), 0);
  // "(uid 0)" and "or root" hold because this test runs only as root with rootMayOwn set.
  EXPECT_EQ(OpenFolder(theirs.string(), Rules{.rootMayOwn = true}).reason,
            "it is owned by uid 65534, not by the running user (uid 0) or root");
  // The alsoTrusted default is the running user (root here), so nobody's folder above is refused
  // by AboveProblem.
  EXPECT_EQ(OpenFolder((theirs / "inner").string(), Rules{.checkAbove = true}).reason,
            "the folder above it, " + theirs.string() + ", is owned by uid 65534");
}

// nobody plants a link where root is about to make its folder, in a folder open to all.
TEST_F(FsTrustTest, LinkPlantedByAnotherUserInASharedFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  const fs::path shared = Folder("shared", 01777);
  const fs::path victim = Folder("victim", 0700);
  const fs::path place = shared / "service";
  // The symlink is made by a child running as nobody. It returns 0 on success so the parent can
  // assert on it.
  ASSERT_EQ(RunAsNobody([&] { return ::symlink(victim.c_str(), place.c_str()) == 0 ? 0 : 1; }), 0);
  // The shared folder passes the above check because it is sticky. The planted name still fails at
  // the O_NOFOLLOW open of the last part, so victim is never reached or re-moded.
  const Opened opened = OpenFolder(place.string(), Rules{.checkAbove = true}, Make{0750});
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.reason, "it is a link");
  EXPECT_EQ(ModeOf(victim), 0700u);
}

// A member of the throwaway group links a folder that root trusts into a folder the group may
// write; root must not take the link, nor one made by another user in a sticky folder,
// while links in folders only root may change are followed part by part.
TEST_F(FsTrustTest, LinksAboveAreTakenOnlyFromFoldersThatPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a group member and as nobody";
  const gid_t group = 4242;  // tests run as root, so any group id will do
  const fs::path trusted = Folder("trusted", 0755);
  ASSERT_TRUE(fs::create_directories(trusted / "real" / "leaf"));
  const fs::path groupFolder = Folder("group", 0775);
  ASSERT_EQ(::chown(groupFolder.c_str(), 0, group), 0);
  const fs::path sticky = Folder("sticky", 01777);
  ASSERT_EQ(RunAsNobody([&] { return ::symlink(trusted.c_str(), (groupFolder / "via").c_str()) == 0 ? 0 : 1; },
                        {group}),
            0);
  ASSERT_EQ(RunAsNobody([&] { return ::symlink(trusted.c_str(), (sticky / "via").c_str()) == 0 ? 0 : 1; }), 0);
  // A relative target is walked from the folder holding the link, and ".." steps to
  // walked.parent_path(). This one resolves to trusted/real.
  ASSERT_EQ(::symlink("trusted/../trusted/real", (dir_ / "relative").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "relative").c_str(), (trusted / "chain").c_str()), 0);
  ASSERT_EQ(::symlink((groupFolder / "via").c_str(), (trusted / "intogroup").c_str()), 0);
  // Each read of this link puts "loop" back in front of the remaining parts. The 41st read goes
  // past kMaxLinks and is refused.
  ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);

  struct Case {
    const char* what;
    fs::path path;
    std::string refusal;  // empty: used
  };
  const Case cases[] = {
      {"link in a folder its group may write", groupFolder / "via" / "real" / "leaf",
       "other users may write the folder above it, " + groupFolder.string() + ", which has no sticky bit"},
      {"link of another user in a sticky folder", sticky / "via" / "real" / "leaf",
       "the link " + (sticky / "via").string() + " on the way to it is owned by uid 65534"},
      {"trusted link to a link in a group folder", trusted / "intogroup" / "real" / "leaf",
       "other users may write the folder above it, " + groupFolder.string() + ", which has no sticky bit"},
      {"relative link in a closed folder", dir_ / "relative" / "leaf", ""},
      {"chain of links in closed folders", trusted / "chain" / "leaf", ""},
      {"link to itself", dir_ / "loop" / "leaf", "too many links on the way to it, at " + (dir_ / "loop").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened opened = OpenFolder(c.path.string(), CheckingAbove(policy::kPrivate));
    EXPECT_EQ(opened.reason, c.refusal);
    if (opened) {
      struct stat seen {}, leaf {};
      ASSERT_EQ(::fstat(opened.fd.get(), &seen), 0);
      ASSERT_EQ(::stat((trusted / "real" / "leaf").c_str(), &leaf), 0);
      // The same inode proves the descriptor is the real leaf and not a look-alike reached some
      // other way.
      EXPECT_EQ(seen.st_ino, leaf.st_ino);
    }
  }
}

// A folder another user may pass through but not read (0711) is enough on the way to one's
// own folder, as it is for the kernel.
TEST_F(FsTrustTest, NonRootUserPassesThroughASearchOnlyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  // Root-owned 0711 lets nobody search but not list. The walk opens it O_PATH, so search access is
  // enough.
  const fs::path pass = Folder("pass", 0711);
  const fs::path home = pass / "home";
  ASSERT_TRUE(fs::create_directories(home / "inner"));
  ASSERT_EQ(::chown(home.c_str(), kNobody, kivo::testing::kNoGroup), 0);
  ASSERT_EQ(::chown((home / "inner").c_str(), kNobody, kivo::testing::kNoGroup), 0);
  // home is nobody's and 0700. inner already exists as nobody's, so Make{0700} makes nothing.
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // 1: refused, 2: its file could not be made through it.
  const int result = RunAsNobody([&] {
    const Opened opened = OpenFolder((home / "inner").string(), CheckingAbove(policy::kPrivate), Make{0700});
    if (!opened) return 1;
    // The file is created relative to the checked folder descriptor, never by path.
    return OpenFile(opened.fd.get(), "mine", O_WRONLY | O_CREAT, 0600, policy::kPrivate) ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fs::exists(home / "inner" / "mine"));
}

// The folder itself may be one the user may only pass through: root's store in a 0711
// folder is still read by a user who may not list the folder.
TEST_F(FsTrustTest, NonRootUserReadsAFileInASearchOnlyFolderOfRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  const fs::path pass = Folder("searchonly", 0711);
  std::ofstream(pass / "store") << "value";
  ASSERT_EQ(::chmod((pass / "store").c_str(), 0644), 0);
  // 1: the folder refused, 2: the file refused, 3: not its text.
  const int result = RunAsNobody([&] {
    // nobody cannot read a 0711 folder. OpenFolderAt's O_RDONLY open fails with EACCES, and the
    // O_PATH retry gives a descriptor that passes CheckFolder as root's.
    const Opened folder = OpenFolder(pass.string(), CheckingAbove(policy::kRootTrusts));
    if (!folder) return 1;
    // openat accepts the O_PATH folder descriptor as its base, so the file can still be opened by
    // name.
    const Opened file = OpenFile(folder.fd.get(), "store", O_RDONLY, 0, policy::kRootTrusts);
    if (!file) return 2;
    char text[8] = {};
    // text is zero-filled and the file has 5 bytes, so text stays terminated for std::string.
    return ::read(file.fd.get(), text, sizeof text) == 5 && std::string(text) == "value" ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

// What root may run: the file and everything above it root's (or the account's that runs
// it), and no one else may write any of it.
TEST_F(FsTrustTest, ProgramRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to others";
  const gid_t group = 4242;
  auto program = [&](const fs::path& folder, mode_t mode, uid_t owner = 0) {
    // ofstream creates the file under the umask. The chmod and chown after it set the exact mode
    // and owner.
    std::ofstream(folder / "prog") << "#!/bin/sh\n";
    EXPECT_EQ(::chmod((folder / "prog").c_str(), mode), 0);
    EXPECT_EQ(::chown((folder / "prog").c_str(), owner, group), 0);
    return folder / "prog";
  };
  const fs::path closed = Folder("closed", 0755);
  const fs::path groupFolder = Folder("groupw", 02770);
  ASSERT_EQ(::chown(groupFolder.c_str(), 0, group), 0);
  const fs::path sticky = Folder("sticky", 01777);
  const fs::path theirs = Folder("theirs", 0755);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, group), 0);
  const fs::path fine = program(closed, 0755);
  ASSERT_TRUE(fs::create_directory(closed / "sub"));
  const fs::path groupWritable = program(closed / "sub", 0775);
  const fs::path inGroupFolder = program(groupFolder, 0755);
  const fs::path inSticky = program(sticky, 0755);
  const fs::path inTheirs = program(theirs, 0755, kNobody);
  // A last part that is a link is followed for a program, unlike for a folder. The walk then
  // checks the folders above its target.
  ASSERT_EQ(::symlink(inGroupFolder.c_str(), (closed / "linked").c_str()), 0);

  struct Case {
    const char* what;
    fs::path path;
    uid_t runAs;
    std::string problem;  // empty: may run
  };
  const Case cases[] = {
      {"root's, closed", fine, 0, ""},
      {"the group may write the file", groupWritable, 0, "its group may write it"},
      {"in a folder the group may write", inGroupFolder, 0,
       "other users may write the folder above it, " + groupFolder.string() + ", which has no sticky bit"},
      {"through a link into such a folder", closed / "linked", 0,
       "other users may write the folder above it, " + groupFolder.string() + ", which has no sticky bit"},
      {"root's file in a sticky folder", inSticky, 0, ""},
      {"another user's, run as root", inTheirs, 0, "the folder above it, " + theirs.string() + ", is owned by uid 65534"},
      {"another user's, run as that user", inTheirs, kNobody, ""},
      {"a folder", closed, 0, "it is not a regular file"},
      {"missing", closed / "none", 0, "cannot open it: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProgramProblem(c.path.string(), c.runAs), c.problem);
  }
}

class FsTrustFileTest : public FsTrustTest {
 protected:
  void SetUp() override {
    FsTrustTest::SetUp();
    const Opened folder = OpenFolder(dir_.string(), Rules{});
    ASSERT_TRUE(folder) << folder.reason;
    // The Opened in SetUp closes its descriptor when SetUp returns, so a dup is kept. TearDown
    // closes it before the folder is removed.
    folder_ = ::dup(folder.fd.get());
  }
  void TearDown() override {
    ::close(folder_);
    FsTrustTest::TearDown();
  }
  fs::path File(const std::string& name, mode_t mode, const std::string& text = "old") {
    // Overwrites any earlier file of that name. The chmod then sets the exact mode whatever the
    // umask.
    std::ofstream(dir_ / name) << text;
    EXPECT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
    return dir_ / name;
  }
  int folder_ = -1;
};

TEST_F(FsTrustFileTest, FileRules) {
  File("plain", 0600);
  File("groupw", 0660);
  File("otherw", 0606);
  File("wide", 0666);
  File("hard", 0600);
  // hard and hard2 share one inode, so st_nlink is 2 for either name.
  ASSERT_EQ(::link((dir_ / "hard").c_str(), (dir_ / "hard2").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "plain").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    int flags;
    Rules rules;
    const char* refusal;
  };
  const Case cases[] = {
      {"plain", O_RDONLY, {}, ""},
      {"plain", O_WRONLY | O_APPEND, {}, ""},
      {"groupw", O_RDONLY, {}, "its group may write it"},
      {"groupw", O_RDONLY, {.groupMayWrite = true}, ""},
      {"otherw", O_RDONLY, {.groupMayWrite = true}, "other users may write it"},
      {"hard", O_RDONLY, {}, "it has 2 names (hard links)"},
      {"link", O_RDONLY, {}, "it is a link"},
      {"link", O_WRONLY | O_CREAT, {}, "it is a link"},
      {"fifo", O_RDONLY, {}, "it is not a regular file"},
      {"fifo", O_WRONLY | O_CREAT, {}, "cannot open it: No such device or address"},
      {"folder", O_RDONLY, {}, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    const Opened opened = OpenFile(folder_, c.name, c.flags, 0600, c.rules);
    EXPECT_EQ(static_cast<bool>(opened), *c.refusal == '\0');
    EXPECT_EQ(opened.reason, c.refusal);
  }
  EXPECT_EQ(ModeOf(dir_ / "wide"), 0666u);
  // A missing file without O_CREAT: nothing, and nothing to complain of.
  const Opened missing = OpenFile(folder_, "missing", O_RDONLY, 0600, Rules{});
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.reason, "");
}

TEST_F(FsTrustFileTest, NarrowingTakesAwayTheBitsOfAnOwnFile) {
  File("log", 0666);
  // Ours and 0666 with narrow 0027 gives 0666 & ~0027 = 0640. The other-write bit is removed
  // before the checks, so the file is accepted.
  const Opened opened = OpenFile(folder_, "log", O_WRONLY | O_APPEND, 0640, Rules{.narrow = 0027});
  ASSERT_TRUE(opened) << opened.reason;
  EXPECT_EQ(ModeOf(dir_ / "log"), 0640u);
}

TEST_F(FsTrustTest, NarrowingTakesAwayTheBitsOfAnOwnFolderOnly) {
  const fs::path wide = Folder("wide", 0775);
  const Opened opened = OpenFolder(wide.string(), Rules{.narrow = 0027});
  ASSERT_TRUE(opened) << opened.reason;
  // 0775 & ~0027 = 0750.
  EXPECT_EQ(ModeOf(wide), 0750u);
  // The new folder is first set to exactly 0777, then narrowed to 0750.
  const Opened at = OpenFolderAt(opened.fd.get(), "inner", Rules{.narrow = 0027}, 0777);
  ASSERT_TRUE(at) << at.reason;
  EXPECT_EQ(ModeOf(wide / "inner"), 0750u);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to nobody";
  const fs::path theirs = Folder("theirs", 0755);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  // Narrow leaves a folder of another owner alone. CheckFolder then refuses it on ownership, so
  // its mode stays 0755.
  EXPECT_FALSE(OpenFolder(theirs.string(), Rules{.narrow = 0027}));
  EXPECT_EQ(ModeOf(theirs), 0755u);
}

TEST_F(FsTrustFileTest, CreatedFilesGetTheirModeWhateverTheUmask) {
  ScopedUmask umask(0);
  // The file is created with O_EXCL and then set to 0640 by fchmod, so umask 0 cannot widen it.
  const Opened opened = OpenFile(folder_, "new", O_WRONLY | O_CREAT | O_APPEND, 0640, Rules{});
  ASSERT_TRUE(opened) << opened.reason;
  EXPECT_EQ(ModeOf(dir_ / "new"), 0640u);
  // Opened without blocking, used blocking.
  EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // O_TRUNC empties only a file that passed.
  File("keep", 0606, "kept");
  // Others may write keep, so it is refused before ftruncate runs and the text stays.
  EXPECT_FALSE(OpenFile(folder_, "keep", O_WRONLY | O_TRUNC, 0600, Rules{}));
  EXPECT_EQ(Read(dir_ / "keep"), "kept");
}

TEST_F(FsTrustFileTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  const fs::path theirs = File("theirs", 0600);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  // rootMayOwn lets root own the file, but nobody does, so it is refused.
  EXPECT_EQ(OpenFile(folder_, "theirs", O_RDONLY, 0600, Rules{.rootMayOwn = true}).reason,
            "it is owned by uid 65534, not by the running user (uid 0) or root");
}

TEST_F(FsTrustFileTest, ReplaceWritesBesideAndNeverThroughALink) {
  const fs::path outside = Folder("outside", 0700);
  std::ofstream(outside / "victim") << "victim";
  File("db", 0600, "old");
  // A leftover temporary name that is a link, and a link in the file's own place.
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir_ / "db.tmp").c_str()), 0);
  std::string reason;
  ScopedUmask umask(0);
  ASSERT_TRUE(ReplaceFile(folder_, "db", "new", 0640, reason)) << reason;
  EXPECT_EQ(Read(dir_ / "db"), "new");
  EXPECT_EQ(ModeOf(dir_ / "db"), 0640u);
  // symlink_status looks at db.tmp itself, so this checks that no file or link of that name is
  // left after the rename.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "db.tmp")));
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir_ / "other").c_str()), 0);
  // renameat replaces the link "other" itself, so victim's text is untouched.
  ASSERT_TRUE(ReplaceFile(folder_, "other", "mine", 0600, reason)) << reason;
  EXPECT_FALSE(fs::is_symlink(dir_ / "other"));
  EXPECT_EQ(Read(outside / "victim"), "victim");
}

TEST_F(FsTrustFileTest, AFailedReplaceLeavesTheOldFile) {
  File("db", 0600, "old");
  // The temporary name taken by something that cannot be removed as a file.
  ASSERT_TRUE(fs::create_directories(dir_ / "db.tmp" / "inner"));
  std::string reason;
  EXPECT_FALSE(ReplaceFile(folder_, "db", "new", 0600, reason));
  // The errno from the failed create is saved before unlinkat runs, so the reason reports EEXIST
  // rather than the unlink error.
  EXPECT_EQ(reason, "cannot write db.tmp: File exists");
  EXPECT_EQ(Read(dir_ / "db"), "old");
}

}  // namespace
}  // namespace kivo::fstrust
