// What a caller learns when no manager can be reached: the line that names the socket
// tried and how to start a manager there, on its own and as kivo-sc prints it.
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm/scm.h"
#include "platform/testing/scm_daemon.h"
#include "platform/testing/short_temp.h"

namespace fs = std::filesystem;
using namespace kivo::scm;

namespace {

class UnreachableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kivo::testing::MakeScmTestFolder("kivo-scm-un-", root_, dir_));
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string Hint() const {
        return "no service manager listens on " + (dir_ / "scm.sock").string() +
               "; start one as root with \"kivo-scmd --dir " + dir_.string() +
               "\", or set KIVO_SCM_DIR to the folder of the one that runs";
    }

    fs::path root_, dir_;
};

TEST_F(UnreachableTest, HintFollowsOnlyAFailureToReachTheManager) {
    EXPECT_EQ(OpenSCManager(), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(ManagerUnreachableHint(), Hint());
    // Each thread has its own.
    std::string elsewhere = "unset";
    std::thread([&] { elsewhere = ManagerUnreachableHint(); }).join();
    EXPECT_EQ(elsewhere, "");

    // Another machine is out of reach for reasons of its own.
    EXPECT_EQ(OpenSCManager(u"\\\\elsewhere"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(ManagerUnreachableHint(), "");

    kivo::testing::ScmDaemon daemon(SCMD_BIN, dir_);
    ASSERT_TRUE(daemon.Start());
    ServiceHandle scm(OpenSCManager());
    ASSERT_TRUE(scm);
    EXPECT_EQ(ManagerUnreachableHint(), "");
    EXPECT_FALSE(ServiceHandle(OpenService(scm, u"Missing", SERVICE_QUERY_STATUS)));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(ManagerUnreachableHint(), "");

    // A handle whose manager has gone gives the same line.
    daemon.Stop();
    std::vector<ENUM_SERVICE_STATUS> list;
    EXPECT_FALSE(EnumServicesStatus(scm, list));
    EXPECT_EQ(ManagerUnreachableHint(), Hint());
}

TEST_F(UnreachableTest, KivoScSaysWhereItLookedAndHowToStartAManager) {
    FILE* p = ::popen(("\"" + std::string(SC_BIN) + "\" list 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(RPC_S_SERVER_UNAVAILABLE % 256));
    EXPECT_EQ(output, "[SC] OpenSCManager FAILED 1722:\n\nThe RPC server is unavailable.\n[SC] " + Hint() + "\n");
}

}  // namespace
