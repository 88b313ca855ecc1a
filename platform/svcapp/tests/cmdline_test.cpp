// The command line of the service program, and the failure of a command-line action.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/svcapp/svcapp.h"

namespace {

using kivo::svcapp::Action;
using kivo::svcapp::ParseCommandLine;
using kivo::svcapp::ParseSwitch;

// The start marker the parser must accept; InstalledCommandLine is expected to write it unchanged
// after " /startedbyscm:".
constexpr std::u16string_view kMarker = u"1A2B3C4D-5E6F7A8B";

// One argument list and the Action that ParseCommandLine must return for it.
struct ActionCase {
  std::vector<std::u16string> args;
  Action action;
};

class ActionTest : public ::testing::TestWithParam<ActionCase> {};

// Only the action is checked here; the Computer, User and Password fields are covered by
// SwitchValuesFollowColonOrEquals.
TEST_P(ActionTest, Parses) {
  EXPECT_EQ(ParseCommandLine(GetParam().args, kMarker).action, GetParam().action);
}

// The cases cover every Action value, both "-" and "/", and mixed case in switch names. An empty
// list parses to RunService. The start marker is given after both ":" and "=", and once in lower
// case, so the marker is expected to match regardless of case.
INSTANTIATE_TEST_SUITE_P(
    Switches, ActionTest,
    ::testing::Values(ActionCase{{}, Action::RunService},
                      ActionCase{{u"-install"}, Action::Install},
                      ActionCase{{u"/INSTALL"}, Action::Install},
                      ActionCase{{u"-ReInstall"}, Action::Reinstall},
                      ActionCase{{u"/uninstall"}, Action::Uninstall},
                      ActionCase{{u"-start"}, Action::Start},
                      ActionCase{{u"-Stop"}, Action::Stop},
                      ActionCase{{u"/pause"}, Action::Pause},
                      ActionCase{{u"/continue"}, Action::Continue},
                      ActionCase{{u"-RESTART"}, Action::Restart},
                      ActionCase{{u"/startedbyscm:1A2B3C4D-5E6F7A8B"}, Action::RunService},
                      ActionCase{{u"-StartedByScm=1A2B3C4D-5E6F7A8B"}, Action::RunService},
                      ActionCase{{u"/startedbyscm:1a2b3c4d-5e6f7a8b"}, Action::RunService}),
    // The switch as written: "/INSTALL" is Slash_INSTALL, "-start" Dash_start.
    [](const ::testing::TestParamInfo<ActionCase>& info) {
      // An empty list has no switch to name the case after. gtest needs a nonempty name that is
      // unique within the suite.
      if (info.param.args.empty()) return std::string("NoArguments");
      const std::u16string& arg = info.param.args.front();
      // Any argument that does not begin with '/' is named as a dash switch; every case here
      // begins with '-' or '/'.
      std::string name = arg.starts_with(u'/') ? "Slash_" : "Dash_";
      // Characters after the prefix keep their case, and anything other than an ASCII letter or
      // digit becomes '_'. For example, "-StartedByScm=1A2B3C4D-5E6F7A8B" becomes
      // "Dash_StartedByScm_1A2B3C4D_5E6F7A8B". Keeping case stops the upper- and lower-case marker
      // cases from getting the same name.
      for (char16_t c : arg.substr(1)) {
        const bool plain = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        // The narrowing cast keeps the character only when it is ASCII; every other character has
        // already become '_'.
        name += plain ? static_cast<char>(c) : '_';
      }
      return name;
    });

// Only the first ':' or '=' ends the name, so "/Computer:host:1" gives the name "computer"
// (lowered) and the value "host:1" (as written).
TEST(CommandLine, SwitchValuesFollowColonOrEquals) {
  auto s = ParseSwitch(u"/Computer:host:1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, u"computer");
  EXPECT_TRUE(s->HasValue);
  EXPECT_EQ(s->Value, u"host:1");
  s = ParseSwitch(u"-user=svc");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Value, u"svc");
  // An argument without a prefix is not a switch, and neither is a bare prefix with no name.
  EXPECT_FALSE(ParseSwitch(u"install"));
  EXPECT_FALSE(ParseSwitch(u"-"));

  // Value switches can follow the action in any order and with either prefix or separator; each
  // one fills its own CommandLine field.
  const auto cmd = ParseCommandLine({u"-install", u"/computer:.", u"-user=svc", u"-password:x"},
                                    kMarker);
  EXPECT_EQ(cmd.action, Action::Install);
  EXPECT_EQ(cmd.Computer, u".");
  EXPECT_EQ(cmd.User, u"svc");
  EXPECT_EQ(cmd.Password, u"x");
}

// Each list must be refused with std::invalid_argument. The argument count is streamed with a
// failure to help tell the cases apart.
TEST(CommandLine, BadInputIsRefused) {
  const std::vector<std::vector<std::u16string>> bad = {
      {u"install"},                              // not a switch
      {u"-frobnicate"},                          // unknown switch
      {u"-install", u"-start"},                  // two actions
      {u"/startedbyscm:00000000-00000000"},      // another service's marker
      {u"/startedbyscm"},                        // no marker
  };
  for (const auto& args : bad)
    EXPECT_THROW(ParseCommandLine(args, kMarker), std::invalid_argument) << args.size();
}

// A path without a blank is written unquoted, followed by the marker switch.
TEST(CommandLine, InstalledCommandLineCarriesTheMarker) {
  EXPECT_EQ(kivo::svcapp::InstalledCommandLine("/opt/kivo/Relaycore", kMarker),
            u"/opt/kivo/Relaycore /startedbyscm:1A2B3C4D-5E6F7A8B");
  // A blank in the path is quoted, so the manager cannot run a program named by its
  // first word.
  EXPECT_EQ(kivo::svcapp::InstalledCommandLine("/opt/kivo sms/Relaycore", kMarker),
            u"\"/opt/kivo sms/Relaycore\" /startedbyscm:1A2B3C4D-5E6F7A8B");
}

// Each test gets its own empty folder, and KIVO_SCM_DIR points at it. Every manager action in
// these tests therefore fails to connect.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests out of each
    // other's folders.
    dir = std::filesystem::temp_directory_path() /
          ("svcapp-app-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same process id and test name left behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // No manager listens in this folder.
    ::setenv("KIVO_SCM_DIR", dir.c_str(), 1);
    ::unsetenv("KIVO_SCM_SERVICE");
    ::unsetenv("KIVO_SCM_CONTROL_FD");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Makes an application whose event log is recorded as "source|text" entries, with a TestService
  // module that carries kMarker. Each OnDestroy call is counted.
  std::unique_ptr<kivo::svcapp::TServiceApplication> MakeApp() {
    kivo::svcapp::ApplicationOptions options;
    options.eventLog = [this](std::u16string_view source, std::u16string_view text) {
      eventEntries.push_back(std::u16string(source) + u"|" + std::u16string(text));
    };
    auto app = std::make_unique<kivo::svcapp::TServiceApplication>(options);
    kivo::svcapp::ServiceProperties p;
    p.Name = u"TestService";
    p.StartedByScm = std::u16string(kMarker);
    // CreateForm has already run OnCreate when it returns, so the OnDestroy handler set next only
    // matters when the application is destroyed.
    auto& module = app->CreateForm<kivo::svcapp::TNtService>(p);
    module.OnDestroy = [this](kivo::svcapp::TNtService&) { ++destroyed; };
    return app;
  }

  std::filesystem::path dir;
  std::vector<std::u16string> eventEntries;
  int destroyed = 0;
};

// Each action gets a fresh application. It must exit nonzero and write an error that names the
// service.
TEST_F(ApplicationTest, FailedActionWritesItsMessageToStandardErrorAndFails) {
  for (const char16_t* action : {u"-install", u"-uninstall", u"-start", u"-stop", u"-restart"}) {
    auto app = MakeApp();
    std::ostringstream err;
    EXPECT_NE(app->Run({action}, err), 0);
    EXPECT_NE(err.str().find("TestService"), std::string::npos) << err.str();
    // The error must carry more than the "TestService: " prefix, so an empty reason fails the
    // test.
    EXPECT_GT(err.str().size(), std::string("TestService: ").size());
  }
}

// With no manager the message names the socket it tried and how to start one there; a
// manager of another machine is out of reach for other reasons, so no such line.
TEST_F(ApplicationTest, NoManagerNamesItsSocketAndHowToStartOne) {
  // The connection failure line, worded as the system message for an unreachable server.
  const std::string failed =
      "TestService: cannot open the service control manager: The RPC server is unavailable.\n";
  // The hint names the socket file scm.sock in the manager folder, plus the daemon command for
  // that folder.
  const std::string hint = "TestService: no service manager listens on " +
                           (dir / "scm.sock").string() + "; start one as root with \"kivo-scmd --dir " +
                           dir.string() + "\", or set KIVO_SCM_DIR to the folder of the one that runs\n";
  struct Case {
    std::vector<std::u16string> args;
    std::string err;
  };
  // A remote computer is unreachable for reasons the local socket cannot explain, so only the
  // failure line is expected.
  const Case cases[] = {
      {{u"-install"}, failed + hint},
      {{u"-uninstall"}, failed + hint},
      {{u"-start"}, failed + hint},
      {{u"-stop"}, failed + hint},
      {{u"-install", u"-computer:elsewhere"}, failed},
  };
  for (const Case& c : cases) {
    auto app = MakeApp();
    std::ostringstream err;
    // A failed action exits with exactly 1.
    EXPECT_EQ(app->Run(c.args, err), 1);
    EXPECT_EQ(err.str(), c.err);
  }
}

// An unknown switch fails, and the message quotes the argument as written.
TEST_F(ApplicationTest, BadCommandLineFailsWithAMessage) {
  auto app = MakeApp();
  std::ostringstream err;
  EXPECT_NE(app->Run({u"-frobnicate"}, err), 0);
  EXPECT_NE(err.str().find("-frobnicate"), std::string::npos);
}

// With no arguments the program tries to run as a service, which fails outside a manager. The
// event log then gets exactly one entry: the service name and the system text for
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
TEST_F(ApplicationTest, RunOutsideTheManagerWritesTheSystemErrorToTheEventLog) {
  auto app = MakeApp();
  std::ostringstream err;
  EXPECT_NE(app->Run({}, err), 0);
  ASSERT_EQ(eventEntries.size(), 1u);
  EXPECT_EQ(eventEntries[0],
            u"TestService|" + kivo::scm::FormatErrorMessage(
                                  kivo::scm::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // Destroying the application runs the module's OnDestroy exactly once, even after a failed Run.
  app.reset();
  EXPECT_EQ(destroyed, 1);
}

kivo::svcapp::ServiceProperties TestServiceProperties() {
  kivo::svcapp::ServiceProperties p;
  p.Name = u"TestService";
  return p;
}

// A module whose making fails, in its constructor or in its creation handler.
class FailingModule : public kivo::svcapp::TNtService {
 public:
  // With inConstructor the module throws before it exists. Otherwise construction succeeds and the
  // OnCreate handler throws when CreateForm calls DoCreate.
  explicit FailingModule(bool inConstructor) : TNtService(TestServiceProperties()) {
    if (inConstructor) throw std::runtime_error("no components");
    OnCreate = [](kivo::svcapp::TNtService&) {
      throw std::runtime_error("pipe folder unusable");
    };
  }
};

// The program ends when its service object cannot be made; the event log says why, under
// the service's name when the module exists, else under the program's file name.
TEST_F(ApplicationTest, FailedCreationWritesTheReasonToTheEventLog) {
  struct Case {
    bool inConstructor;
    std::u16string entry;
  };
  // An OnCreate failure is logged under the module's name. A constructor failure has no module, so
  // the source is the file name of options.programPath.
  const Case cases[] = {
      {false, u"TestService|Service creation failed : \"pipe folder unusable\""},
      {true, u"Relaycore|Service creation failed : \"no components\""},
  };
  for (const Case& c : cases) {
    // The fixture's entry list is shared, so each case starts it empty.
    eventEntries.clear();
    kivo::svcapp::ApplicationOptions options;
    options.programPath = dir / "Relaycore";
    options.eventLog = [this](std::u16string_view source, std::u16string_view text) {
      eventEntries.push_back(std::u16string(source) + u"|" + std::u16string(text));
    };
    kivo::svcapp::TServiceApplication app(options);
    // After the entry is written, the failure must reach the caller as the same exception type.
    EXPECT_THROW(app.CreateForm<FailingModule>(c.inConstructor), std::runtime_error);
    EXPECT_EQ(eventEntries, std::vector<std::u16string>{c.entry});
  }
}

}  // namespace
