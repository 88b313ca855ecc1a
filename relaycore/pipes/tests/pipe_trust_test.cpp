// Which folders the two sides of a pipe agree to use: a folder another local user
// controls would let that user receive the lines or pose as a server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "relaycore/pipes/pipes.h"
#include "relaycore/pipes/pipe_seam.h"
#include "platform/testing/umask.h"
#include "relaycore/pipes/tests/pipe_test_support.h"

namespace kivo::pipes {
namespace {

using testing::AsNobody;
using kivo::testing::kCannotBecomeNobody;
using testing::Recorder;

constexpr std::u16string_view kPipe = PanelStatusPipe;

class PipeTrustTest : public testing::PipeDirTest {
 protected:
  // A fresh pipe root in the test's folder, set as KIVO_PIPE_DIR.
  std::filesystem::path UseRoot(const std::string& name) {
    const auto root = Dir() / name;
    ::setenv("KIVO_PIPE_DIR", root.c_str(), 1);
    return root;
  }
};

struct RootCase {
  const char* name;
  std::filesystem::perms mode;
  bool used;
};

TEST_F(PipeTrustTest, PipeRootThatOthersMayWriteNeedsTheStickyBit) {
  using std::filesystem::perms;
  const RootCase cases[] = {
      {"private", perms(0700), true},
      {"shared with a group", perms(02770), true},
      {"readable by others", perms(0755), true},
      {"writable by others, sticky", perms(01777), true},
      {"writable by others, not sticky", perms(0777), false},
      {"writable by others, setgid, not sticky", perms(02777), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = UseRoot("root" + std::to_string(n++));
    std::filesystem::create_directory(root);

    // The client: the server started while the root was still private.
    Recorder recorder;
    {
      TPBPipeServer server(kPipe, recorder.Handler());
      std::filesystem::permissions(root, c.mode);
      TPBPipeClient::SendData(kPipe, u"line");
      std::filesystem::permissions(root, perms(0700));
    }
    EXPECT_EQ(recorder.Texts().size(), c.used ? 1u : 0u);

    // The server.
    std::filesystem::permissions(root, c.mode);
    if (c.used) {
      EXPECT_NO_THROW(TPBPipeServer{kPipe});
    } else {
      EXPECT_THROW(TPBPipeServer{kPipe}, std::system_error);
    }
  }
}

// What the user nobody prepares before root's programs come.
struct NobodyCase {
  const char* name;
  bool nobodyMakesRoot;  // else root makes it, 1777 like the system's temporary folder
  mode_t folderMode;     // of the pipe's folder, which nobody makes
};

// Exit codes of nobody's side, beside the number of texts its server received.
constexpr int kNobodyCannotPrepare = 100;
constexpr int kNobodysServerFailed = 101;

TEST_F(PipeTrustTest, PipeFolderThatNobodyMadeIsRefusedOnBothSides) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root to "
                    "check that folders made by other users are refused";
  }
  const NobodyCase cases[] = {
      {"pipe folder made by nobody", false, 0770},
      {"pipe folder made by nobody, setgid to its group", false, 02770},
      {"pipe root made by nobody", true, 0770},
  };
  std::filesystem::permissions(Dir(), std::filesystem::perms(01777));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = UseRoot("root" + std::to_string(n++));
    if (!c.nobodyMakesRoot) {
      std::filesystem::create_directory(root);
      std::filesystem::permissions(root, std::filesystem::perms(01777));
    }
    const std::string folder = PipeFolder(kPipe).string();
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);

    // nobody serves the pipe from its own folder and reaches its own server; it then
    // counts what arrives until root is done.
    AsNobody nobody([&] {
      ::close(ready[0]);
      ::close(done[1]);
      if ((c.nobodyMakesRoot && ::mkdir(root.c_str(), 0755) != 0) ||
          ::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), c.folderMode) != 0) {
        return kNobodyCannotPrepare;
      }
      std::atomic<int> received{0};
      try {
        TPBPipeServer server(kPipe, [&](const std::u16string&) { ++received; });
        TPBPipeClient::SendData(kPipe, u"nobody's own line");
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) return kNobodysServerFailed;
        char ignored;
        while (::read(done[0], &ignored, 1) > 0) {
        }
      } catch (...) {
        return kNobodysServerFailed;
      }
      return received.load();
    });
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    const bool nobodyReady = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (nobodyReady) {
      EXPECT_THROW(TPBPipeServer{kPipe}, std::system_error) << "root served from " << folder;
      TPBPipeClient::SendData(kPipe, u"root's status line");
    }
    ::close(done[1]);
    const int result = nobody.Wait();
    if (result == kCannotBecomeNobody) GTEST_SKIP() << "this system does not let root become nobody (65534)";
    ASSERT_NE(result, kNobodyCannotPrepare) << "nobody must be able to write to " << Dir();
    ASSERT_TRUE(nobodyReady) << "nobody's server failed: " << result;
    EXPECT_EQ(result, 1) << "nobody's server must get its own line and nothing from root";
  }
}

// The folders above the pipe root hold it in place: one that others could write without the
// sticky bit, or that another user owns, lets them swap the root for their own.
TEST_F(PipeTrustTest, FoldersAboveThePipeRootAreCheckedToo) {
  struct AboveCase {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: the test's own user
    bool used;
  };
  const AboveCase cases[] = {
      {"closed", 0755, 0, true},
      {"open to all, sticky", 01777, 0, true},
      {"open to all", 0777, 0, false},
      {"open to its group", 0775, 0, false},
      {"owned by nobody", 0755, kivo::testing::kNobody, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // only root gives folders away
    const auto above = Dir() / ("above" + std::to_string(n++));
    ASSERT_TRUE(std::filesystem::create_directory(above));
    const auto root = above / "root";
    ::setenv("KIVO_PIPE_DIR", root.c_str(), 1);

    // The client: the server started while the folder above was still closed.
    Recorder recorder;
    {
      TPBPipeServer server(kPipe, recorder.Handler());
      ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
      if (c.owner != 0) {
        ASSERT_EQ(::chown(above.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      }
      TPBPipeClient::SendData(kPipe, u"line");
      ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
      ASSERT_EQ(::chown(above.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(recorder.Texts().size(), c.used ? 1u : 0u);

    // The server.
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(above.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    if (c.used) {
      EXPECT_NO_THROW(TPBPipeServer{kPipe});
    } else {
      try {
        TPBPipeServer server{kPipe};
        ADD_FAILURE() << "served under " << above;
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("the folder above it, " + above.string()), std::string::npos)
            << e.what();
      }
    }
  }
}

// Whatever the umask, the pipe root and the folders made above it get their own modes.
TEST_F(PipeTrustTest, FoldersMadeForThePipesHaveTheirModesWhateverTheUmask) {
  const auto root = Dir() / "a" / "b" / "root";
  ::setenv("KIVO_PIPE_DIR", root.c_str(), 1);
  {
    kivo::testing::ScopedUmask open(0);
    TPBPipeServer server(kPipe);
  }
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode(Dir() / "a"), 0755u);
  EXPECT_EQ(mode(Dir() / "a" / "b"), 0755u);
  EXPECT_EQ(mode(root), 0770u);
  EXPECT_EQ(mode(PipeFolder(kPipe)), 0770u);
}

// The reason a server is refused names the folder and what is wrong with it, for the
// program to tell the person who started it.
TEST_F(PipeTrustTest, ARefusedServerSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to let nobody make the pipe folder first";
  const auto root = UseRoot("shared");
  ASSERT_TRUE(std::filesystem::create_directory(root));
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  const std::string folder = PipeFolder(kPipe).string();
  ASSERT_EQ(kivo::testing::RunAsNobody([&] { return ::mkdir(folder.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  try {
    TPBPipeServer server{kPipe};
    FAIL() << "served from nobody's folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "pipe folder " + folder +
                                         ": it is owned by uid 65534, not by the running user (uid 0) or "
                                         "root: Permission denied");
  }
}

// In the 2770 pipe folder an operator sets up for a group, a member swaps the server's fresh
// socket for a link to a file of root's (at the moment between the bind and the socket's
// mode), or plants a link to another socket as an instance: root neither changes the file's
// mode nor sends its text through the link.
class PipeFolderOfAGroupTest : public PipeTrustTest {
 protected:
  void SetUp() override {
    PipeTrustTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the pipe folder's group";
    root_ = UseRoot("pipes");
    ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    folder_ = PipeFolder(kPipe);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
    victim_ = Dir() / "victim";
    const int fd = ::open(victim_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(victim_.c_str(), 0640), 0);
  }
  void TearDown() override {
    seam::SetAfterBind({});
    PipeTrustTest::TearDown();
  }
  static mode_t ModeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static constexpr gid_t kGroup = 4242;  // tests run as root, so any group id will do
  std::filesystem::path root_, folder_, victim_;
};

TEST_F(PipeFolderOfAGroupTest, AFreshSocketSwappedForALinkIsNotFollowed) {
  int swaps = 0;
  seam::SetAfterBind([&](const std::string& socketName) {
    if (swaps++ > 0) return;
    const std::filesystem::path place = folder_ / socketName;
    // 1: the member could not put its link there.
    const int member = kivo::testing::RunAsNobody(
        [&] {
          ::unlink(place.c_str());
          return ::symlink(victim_.c_str(), place.c_str()) == 0 ? 0 : 1;
        },
        {kGroup});
    EXPECT_EQ(member, 0);
  });
  Recorder recorder;
  {
    TPBPipeServer server(kPipe, recorder.Handler());
    seam::SetAfterBind({});
    TPBPipeClient::SendData(kPipe, u"line");
    int sockets = 0;
    for (const auto& socket : testing::InstanceSockets(kPipe)) {
      if (std::filesystem::is_symlink(socket)) continue;
      ++sockets;
      struct stat st {};
      ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u) << socket;
      EXPECT_EQ(st.st_gid, kGroup) << "the members could not reach " << socket;
    }
    EXPECT_EQ(sockets, 1);
  }
  EXPECT_GE(swaps, 1) << "the server never bound through the seam";
  EXPECT_EQ(ModeOf(victim_), 0640u) << "root changed the mode through the member's link";
  EXPECT_EQ(recorder.Texts(), std::vector<std::u16string>{u"line"});
}

TEST_F(PipeFolderOfAGroupTest, AClientTakesNoLinkForAnInstance) {
  // A socket of root's elsewhere, that the pipe's client must never reach.
  const std::filesystem::path other = Dir() / "other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string otherSocket = (other / "root.sock").string();
  ASSERT_LT(otherSocket.size(), sizeof addr.sun_path);
  otherSocket.copy(addr.sun_path, otherSocket.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string id = "0123456789abcdef";
  ASSERT_EQ(kivo::testing::RunAsNobody(
                [&] {
                  const int lock = ::open((folder_ / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
                  return lock >= 0 && ::symlink(otherSocket.c_str(), (folder_ / (id + ".sock")).c_str()) == 0 ? 0
                                                                                                             : 1;
                },
                {kGroup}),
            0);
  TPBPipeClient::SendData(kPipe, u"root's line");
  const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_LT(taken, 0) << "the client connected through the member's link";
  if (taken >= 0) ::close(taken);
  ::close(listener);
}

}  // namespace
}  // namespace kivo::pipes
