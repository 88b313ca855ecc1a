/*
 * Drives DllLoader against copies of the testconn libraries. Each mode behaves differently and
 * appends its events (open, close, unload) to a trace file beside itself. Every test checks the
 * loader's state, the trace and the day-log lines written since the test began. Together they fix
 * which failures are logged and which pass silently.
 */
#include "warden/dllloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/as_nobody.h"
#include "warden/tests/loader_fixture.h"

namespace kivo::warden::testing {
namespace {

using Lines = std::vector<std::string>;

class DllLoaderTest : public LoaderFixture {};

TEST_F(DllLoaderTest, WorkingLibraryIsOpenedThenClosedAndUnloaded) {
  fs::path lib = AddLibrary("good", "conn.so");
  {
    DllLoader loader((libs_.path() / "conn").string());  // ".so" is added
    ASSERT_NE(loader.Conn(), nullptr);
    EXPECT_TRUE(loader.Loaded());
    EXPECT_EQ(Trace(lib), Lines({"open"}));
  }
  // The loader never starts or stops the object itself.
  EXPECT_EQ(Trace(lib), Lines({"open", "close", "unload"}));
  // A library that opens and closes cleanly leaves no day-log line.
  EXPECT_EQ(NewLogMessages(), Lines());
}

TEST_F(DllLoaderTest, MissingLibraryIsReportedWithTheNameGiven) {
  std::string name = (libs_.path() / "nothere").string();
  DllLoader loader(name);
  EXPECT_EQ(loader.Conn(), nullptr);
  EXPECT_FALSE(loader.Loaded());
  // The message names the path exactly as given, with ".dll" after it, even though the library
  // files here end in ".so".
  EXPECT_EQ(NewLogMessages(),
            Lines({"error|.\\DllLoader|装载[" + name + ".dll]失败!请检查该文件是否存在"}));
}

// In a folder its group may write, a member of the group puts its own library in place of the
// hosted one: Warden, as root, loads nothing of it.
TEST_F(DllLoaderTest, ALibraryAMemberOfTheGroupCouldReplaceIsNotLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the folder's group";
  const gid_t group = 4242;  // tests run as root, so any group id will do
  ASSERT_EQ(::chmod(libs_.path().c_str(), 0755), 0);
  const fs::path shared = libs_.path() / "shared";
  // The shared folder is root's, setgid, and writable by the group (02770), so a group member can
  // create files in it.
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  const std::string bytes = ReadFile(fs::path(TESTCONN_DIR) / "testconn_good.so");
  const fs::path lib = shared / "conn.so";
  // The library is planted by nobody acting as a group member, so it is not root's file. The empty
  // trace below shows that nothing of it ran.
  ASSERT_EQ(kivo::testing::RunAsNobody([&] { return kivo::testing::PlantFile(lib.c_str(), bytes, 0755); }, {group}), 0);
  const std::string name = (shared / "conn").string();
  {
    DllLoader loader(name);
    EXPECT_EQ(loader.Conn(), nullptr);
    EXPECT_FALSE(loader.Loaded());
  }
  EXPECT_EQ(Trace(lib), Lines()) << "the member's library ran";
  EXPECT_EQ(NewLogMessages(), Lines({"error|.\\DllLoader|装载[" + name + ".dll]失败!请检查该文件是否存在"}));
}

// A name that already ends in .dll loads as given. A missing one is still reported with ".dll"
// appended once more.
TEST_F(DllLoaderTest, NameWithDllExtensionLoadsAndFailsWithTheExtensionTwice) {
  fs::path lib = AddLibrary("good", "conn.dll");
  {
    DllLoader loader(lib.string());
    EXPECT_NE(loader.Conn(), nullptr);
  }
  std::string missing = (libs_.path() / "other.dll").string();
  DllLoader loader(missing);
  EXPECT_EQ(loader.Conn(), nullptr);
  EXPECT_EQ(NewLogMessages(),
            Lines({"error|.\\DllLoader|装载[" + missing + ".dll]失败!请检查该文件是否存在"}));
}

// A library with only one of the two exports is let go at once, silently.
TEST_F(DllLoaderTest, OneExportMissing) {
  for (const char* mode : {"noclose", "noopen"}) {
    fs::path lib = AddLibrary(mode, std::string(mode) + ".so");
    DllLoader loader(lib.string());
    EXPECT_EQ(loader.Conn(), nullptr) << mode;
    EXPECT_FALSE(loader.Loaded()) << mode;
    // Only unload appears: with an export missing, the loader frees the library without calling
    // open, so there is no object to close.
    EXPECT_EQ(Trace(lib), Lines({"unload"})) << mode;
  }
  EXPECT_EQ(NewLogMessages(), Lines());
}

TEST_F(DllLoaderTest, OpenReturningNullStaysLoadedWithoutCloseCall) {
  // open returns null, so the loader stays loaded but the destructor skips close; unload still
  // follows.
  fs::path lib = AddLibrary("opennull", "conn.so");
  {
    DllLoader loader(lib.string());
    EXPECT_EQ(loader.Conn(), nullptr);
    EXPECT_TRUE(loader.Loaded());
    EXPECT_EQ(Trace(lib), Lines({"open"}));
  }
  EXPECT_EQ(Trace(lib), Lines({"open", "unload"}));
  EXPECT_EQ(NewLogMessages(), Lines());
}

TEST_F(DllLoaderTest, OpenThrowingIsCaughtAndLogged) {
  fs::path lib = AddLibrary("openthrows", "conn.so");
  {
    DllLoader loader(lib.string());
    EXPECT_EQ(loader.Conn(), nullptr);
    EXPECT_TRUE(loader.Loaded());
  }
  // The constructor catches open's exception and leaves the connection null, so close is never
  // called. The module stays loaded until destruction.
  EXPECT_EQ(Trace(lib), Lines({"open", "unload"}));
  EXPECT_EQ(NewLogMessages(), Lines({"error|.\\DllLoader|打开kivoconn出现错误!"}));
}

TEST_F(DllLoaderTest, CloseThrowingIsLoggedAndTheLibraryStillUnloaded) {
  fs::path lib = AddLibrary("closethrows", "conn.so");
  {
    DllLoader loader(lib.string());
    ASSERT_NE(loader.Conn(), nullptr);
  }
  EXPECT_EQ(Trace(lib), Lines({"open", "close", "unload"}));
  // The destructor catches close's exception, logs it, and then still frees the library.
  EXPECT_EQ(NewLogMessages(), Lines({"error|.\\DllLoader|关闭kivoconn出现错误!"}));
}

TEST_F(DllLoaderTest, NonAsciiNameIsTakenFromTheAnsiCodePage) {
  fs::path lib = AddLibrary("good", "短信.so");
  // The path is turned from UTF-8 into the ANSI code page, as callers pass names. The loader turns
  // it back to UTF-8 for the file system.
  std::string ansiName = codepage::Utf16ToAnsi(codepage::Utf8ToUtf16((libs_.path() / "短信").string()));
  {
    DllLoader loader(ansiName);
    EXPECT_NE(loader.Conn(), nullptr);
  }
  EXPECT_EQ(Trace(lib), Lines({"open", "close", "unload"}));
}

}  // namespace
}  // namespace kivo::warden::testing
