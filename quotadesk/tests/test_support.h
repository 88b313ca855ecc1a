#pragma once
// Helpers of the console's tests: a folder of the test's own that stands for the
// console's folder (KIVO_EXE_DIR) and holds the registry store, a kivo-scmd of its own,
// the stand-in service, and waiting for a condition with a generous bound.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/profile/profile.h"
#include "platform/scm/scm.h"
#include "platform/testing/short_temp.h"

namespace kivo::quotadesk::testing {

namespace fs = std::filesystem;

// Through Qt's own environment lock: QtTest's watchdog thread reads the environment
// while a test's init() runs, and a bare setenv may free the array it is reading.
inline void SetEnv(const char* name, const QString& value) {
  qputenv(name, value.toLocal8Bit());
}

// Polls `condition` every 10 ms, handling events, for at most `boundMs`.
inline bool WaitFor(const std::function<bool()>& condition, int boundMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > boundMs) return condition();
    QTest::qWait(10);
  }
  return true;
}

// The console's folder for one test: zozidoz361.ini, the registry store, the day log.
class ConsoleFolder {
 public:
  ConsoleFolder() {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    SetEnv("KIVO_EXE_DIR", dir_.path());
    SetEnv("KIVO_REGISTRY", dir_.filePath(QStringLiteral("registry.ini")));
  }
  QString Path() const { return dir_.path(); }
  fs::path Ini() const { return fs::path(dir_.filePath(QStringLiteral("zozidoz361.ini")).toStdString()); }
  std::u16string Get(const char16_t* section, const char16_t* key) const {
    return profile::GetString(Ini(), section, key, u"<absent>");
  }
  void Put(const char16_t* section, const char16_t* key, const std::u16string& value) const {
    if (!profile::WriteString(Ini(), section, key, value)) throw std::runtime_error("cannot write the INI file");
  }
  // All four values the service needs.
  void PutComplete() const {
    Put(u"appsetting", u"kivoserversmspath", u"/data/sms");
    Put(u"appsetting", u"enterpriseid", u"02188886666");
    Put(u"appsetting", u"password", u"5EBE2294ECD0E0F08EAB7690D2A6EE696C");
    Put(u"appsetting", u"serveraddress", u"gw.example.test");
  }

 private:
  QTemporaryDir dir_;
};

inline void StopProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(2000);
  }
}

// kivo-scmd in a folder of its own; KIVO_SCM_DIR points there while it lives.
class ScmDaemon {
 public:
  ScmDaemon() {
    dir_ = root_.path() + QStringLiteral("/scm");
    QDir().mkpath(dir_);
    SetEnv("KIVO_SCM_DIR", dir_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KIVO_EXE_DIR"));
    env.remove(QStringLiteral("KIVO_ACP"));
    process_.setProcessEnvironment(env);
    process_.start(QStringLiteral(SCMD_BIN), {QStringLiteral("--dir"), dir_, QStringLiteral("--foreground")});
    for (int i = 0; i < 100 && !process_.canReadLine(); ++i) process_.waitForReadyRead(100);
    if (process_.readLine().trimmed() != "ready") throw std::runtime_error("kivo-scmd is not ready");
  }
  ~ScmDaemon() { StopProcess(process_); }
  ScmDaemon(const ScmDaemon&) = delete;
  ScmDaemon& operator=(const ScmDaemon&) = delete;
  QString Root() const { return root_.path(); }

 private:
  QTemporaryDir root_{QString::fromStdString(kivo::testing::ShortTempTemplate("quotadesk-scm-"))};
  QString dir_;
  QProcess process_;
};

inline scm::ServiceHandle OpenQuotadesk() {
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  return scm::ServiceHandle(scm::OpenService(manager, u"Quotadesk", scm::SERVICE_ALL_ACCESS));
}

inline scm::SERVICE_STATUS QueryStatus() {
  scm::SERVICE_STATUS status;
  scm::ServiceHandle service = OpenQuotadesk();
  if (service) scm::QueryServiceStatus(service, status);
  return status;
}

// The stand-in service installed as Quotadesk; its statuses are set through files.
class FakeService {
 public:
  explicit FakeService(const QString& controlDir) : dir_(controlDir) {
    QDir().mkpath(dir_);
    scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
    if (!manager) throw std::runtime_error("no service manager");
    const std::u16string command = u"\"" + QStringLiteral(FAKE_SERVICE_BIN).toStdU16String() + u"\" \"" +
                                   dir_.toStdU16String() + u"\"";
    scm::ServiceHandle service(scm::CreateService(
        manager, u"Quotadesk", u"TavioKivo短信插件服务", scm::SERVICE_ALL_ACCESS,
        scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_AUTO_START, scm::SERVICE_ERROR_NORMAL,
        command.c_str()));
    if (!service) throw std::runtime_error("cannot install: " + std::to_string(scm::GetLastError()));
    scm::ChangeServiceDescription(service, u"TavioKivo短信插件服务");
  }
  // "state checkpoint waithint" to report at start, at the stop control, or now.
  void SetStart(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0) { Write("start", state, checkPoint, waitHint); }
  void SetStop(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0) { Write("stop", state, checkPoint, waitHint); }
  // Reports a new status and waits until the manager has it.
  bool Report(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0) {
    Write("state", state, checkPoint, waitHint);
    return WaitFor([&] {
      const scm::SERVICE_STATUS s = QueryStatus();
      return s.dwCurrentState == state && s.dwCheckPoint == checkPoint;
    });
  }
  bool StartNow() {
    scm::ServiceHandle service = OpenQuotadesk();
    return service && scm::StartService(service, 0, nullptr);
  }

 private:
  void Write(const char* name, uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
    const QString path = dir_ + QLatin1Char('/') + QLatin1String(name);
    QFile file(path + QStringLiteral(".tmp"));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write a control file");
    file.write(QStringLiteral("%1 %2 %3\n").arg(state).arg(checkPoint).arg(waitHint).toUtf8());
    file.close();
    QFile::remove(path);
    QFile::rename(path + QStringLiteral(".tmp"), path);
  }
  QString dir_;
};

}  // namespace kivo::quotadesk::testing
