/*
 * Runs Warden as real processes under a private kivo-scmd. SetUp copies the Warden executable and
 * every testconn_*.so into an app folder, points KIVO_SCM_DIR at a second folder, starts the
 * manager and waits until it answers. Helpers run Warden with arguments and query the Quotadesk
 * service's current and self-reported states. Other helpers read the library traces and the day
 * log from the app folder. TearDown terminates the manager.
 */
#pragma once
// Real processes: Warden and the test libraries copied into a temporary folder (the
// folder of the executable holds the day log and is searched first for libraries), and
// a kivo-scmd of the test's own in another one.
#include <gtest/gtest.h>

#include <memory>

#include "platform/scm/scm.h"
#include "warden/tests/test_support.h"

namespace kivo::warden::testing {

class ScmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_.path() / "app";
    scmDir_ = root_.path() / "scm";
    fs::create_directories(app_);
    fs::create_directories(scmDir_);
    CopyExecutable(WARDEN_EXE, app_ / "Warden");
    for (const auto& entry : fs::directory_iterator(TESTCONN_DIR)) {
      std::string name = entry.path().filename().string();
      // Only files starting with testconn_ and ending in .so are copied, under their own names, so
      // Warden finds them in its own folder.
      if (name.rfind("testconn_", 0) == 0 && entry.path().extension() == ".so")
        fs::copy_file(entry.path(), app_ / name);
    }
    ::setenv("KIVO_SCM_DIR", scmDir_.c_str(), 1);
    // The manager runs in the foreground as a child of the test, so TearDown can terminate it
    // directly.
    scmd_ = std::make_unique<Child>(
        std::vector<std::string>{SCMD_EXE, "--dir", scmDir_.string(), "--foreground",
                                 "--shutdown-timeout", "5000"},
        Env());
    // Retries until a manager handle opens; an invalid handle converts to false.
    ASSERT_TRUE(WaitFor([] {
      scm::ServiceHandle manager(scm::OpenSCManager());
      return static_cast<bool>(manager);
    })) << "kivo-scmd did not come up";
  }

  void TearDown() override {
    if (scmd_) Terminate(*scmd_);
  }

  // The environment of Warden and the manager: the day log beside the executable.
  std::map<std::string, std::string> Env() const {
    // Both variables are passed as empty strings, so values the test process holds are not handed
    // on unchanged.
    return {{"KIVO_SCM_DIR", scmDir_.string()}, {"KIVO_EXE_DIR", ""}, {"KIVO_ACP", ""}};
  }

  ProcessResult RunWarden(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(app_ / "Warden").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, Env());
  }

  scm::ServiceHandle OpenQuotadesk() {
    scm::ServiceHandle manager(scm::OpenSCManager());
    return scm::ServiceHandle(scm::OpenService(manager, u"Quotadesk", scm::SERVICE_ALL_ACCESS));
  }

  uint32_t State() {
    scm::ServiceHandle service = OpenQuotadesk();
    scm::SERVICE_STATUS status;
    // 0 stands for no answer: the service is missing or the query failed.
    if (!service || !scm::QueryServiceStatus(service, status)) return 0;
    return status.dwCurrentState;
  }

  // The states the service reported itself, oldest first.
  std::vector<uint32_t> ReportedStates() {
    std::vector<uint32_t> states;
    scm::ServiceHandle service = OpenQuotadesk();
    std::vector<scm::StatusRecord> history;
    // Only records marked byService count, so states the manager set on its own are left out.
    if (service && scm::QueryServiceStatusHistory(service, history))
      for (const auto& r : history)
        if (r.byService) states.push_back(r.status.dwCurrentState);
    return states;
  }

  bool ReportedStopped() {
    auto states = ReportedStates();
    // An empty history counts as not stopped.
    return !states.empty() && states.back() == scm::SERVICE_STOPPED;
  }

  std::vector<std::string> Trace(const std::string& library) {
    // Each test library writes its trace beside itself, as NAME.so.trace in the app folder.
    return SplitLines(ReadFile(app_ / (library + ".so.trace")));
  }
  bool TraceHas(const std::string& library, const std::string& line) {
    auto t = Trace(library);
    return std::find(t.begin(), t.end(), line) != t.end();
  }

  // The day log is read from the app folder, where Warden's executable lies.
  std::vector<std::string> Log() { return DayLogMessages(app_); }
  bool LogHas(const std::string& message) {
    auto log = Log();
    return std::find(log.begin(), log.end(), message) != log.end();
  }

  TempDir root_;
  fs::path app_;
  fs::path scmDir_;
  std::unique_ptr<Child> scmd_;
};

}  // namespace kivo::warden::testing
