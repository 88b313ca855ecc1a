// Which folders the two sides of a pipe agree to use: a folder another local user
// controls would let that user receive the lines or pose as a server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "relaycore/pipes/pipes.h"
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

}  // namespace
}  // namespace kivo::pipes
