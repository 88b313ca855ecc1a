// What the service program says when it installs and removes itself, under a kivo-scmd of
// the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "platform/scm/scm.h"
#include "platform/svcapp/svcapp.h"
#include "platform/testing/scm_daemon.h"
#include "platform/testing/short_temp.h"

namespace {

namespace scm = kivo::scm;

// Runs a private kivo-scmd in a short temporary folder. KIVO_SCM_DIR and KIVO_EVENTLOG point into
// that folder, so installs reach this daemon and event entries stay there.
class InstallLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kivo::testing::MakeShortTempDir("svcapp-inst-");
    ASSERT_FALSE(root.empty());
    ::setenv("KIVO_SCM_DIR", (root / "scm").c_str(), 1);
    ::setenv("KIVO_EVENTLOG", (root / "events.log").c_str(), 1);
    // SCMD_BIN names the daemon program; the test cannot proceed unless it starts.
    daemon = std::make_unique<kivo::testing::ScmDaemon>(SCMD_BIN, root / "scm");
    ASSERT_TRUE(daemon->Start());
  }
  void TearDown() override {
    // The daemon stops before its folder is removed.
    daemon.reset();
    std::filesystem::remove_all(root);
  }

  // Runs one action of a service program at /opt/kivo/bin/Relaycore; its standard output.
  std::string Run(const char16_t* action) {
    // A fresh application for each action, with a fixed program path so the installed command line
    // is known. Event entries are dropped.
    kivo::svcapp::ApplicationOptions options;
    options.programPath = "/opt/kivo/bin/Relaycore";
    options.eventLog = [](std::u16string_view, std::u16string_view) {};
    kivo::svcapp::TServiceApplication app(options);
    kivo::svcapp::ServiceProperties p;
    p.Name = u"TestService";
    p.StartedByScm = u"1A2B";
    app.CreateForm<kivo::svcapp::TNtService>(p);
    std::ostringstream out, err;
    // Every action here must succeed and write nothing to err.
    EXPECT_EQ(app.Run({action}, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  std::filesystem::path root;
  std::unique_ptr<kivo::testing::ScmDaemon> daemon;
};

TEST_F(InstallLinesTest, InstallAndRemovalSayWhatTheyDid) {
  // The success line reports the start type and the registered command line, which ends with the
  // marker switch.
  const std::string what = "(start automatic, command line /opt/kivo/bin/Relaycore /startedbyscm:1A2B)\n";
  EXPECT_EQ(Run(u"-install"), "TestService: installed " + what);
  EXPECT_EQ(Run(u"-reinstall"), "TestService: reinstalled " + what);

  // Another program's handle keeps the entry until it is closed.
  scm::ServiceHandle manager(scm::OpenSCManager());
  // An open handle from this process keeps the service entry alive.
  scm::ServiceHandle held(scm::OpenService(manager, u"TestService", scm::SERVICE_QUERY_STATUS));
  ASSERT_TRUE(held);
  // While the handle is held, removal only marks the entry. Closing the handle makes the entry go,
  // which the next check shows.
  EXPECT_EQ(Run(u"-uninstall"),
            "TestService: marked for removal; it goes once every program that holds it open (such "
            "as its control panel) has closed it\n");
  held.reset();
  EXPECT_FALSE(scm::ServiceHandle(scm::OpenService(manager, u"TestService", scm::SERVICE_QUERY_STATUS)));

  EXPECT_EQ(Run(u"-install"), "TestService: installed " + what);
  // With no holder, removal is immediate and says so.
  EXPECT_EQ(Run(u"-uninstall"), "TestService: removed\n");
  EXPECT_FALSE(scm::ServiceHandle(scm::OpenService(manager, u"TestService", scm::SERVICE_QUERY_STATUS)));
}

}  // namespace
