#pragma once
// Real outside processes for the panel's tests: a service manager with the stand-in
// gateway service installed, and the Kivo server simulator.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/scm/scm.h"
#include "platform/testing/short_temp.h"

namespace kivo::panel::testing {

// Through Qt's own environment lock: QtTest's watchdog thread reads the environment
// while a test's init() runs, and a bare setenv may free the array it is reading.
inline void SetEnv(const char* name, const QString& value) {
  qputenv(name, value.toLocal8Bit());
}

// Reads one line of a child's standard output, waiting at most 10 s.
inline QByteArray FirstLine(QProcess& process) {
  for (int i = 0; i < 100 && !process.canReadLine(); ++i) process.waitForReadyRead(100);
  if (!process.canReadLine()) {
    throw std::runtime_error(process.program().toStdString() + " did not start: " +
                             process.readAllStandardError().toStdString());
  }
  return process.readLine().trimmed();
}

inline void Stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(2000);
  }
}

// kivo-scmd in a folder of its own, and KIVO_SCM_DIR pointing there while it lives.
class ScmDaemon {
 public:
  explicit ScmDaemon(const QString& dir) : dir_(dir) {
    QDir().mkpath(dir_);
    SetEnv("KIVO_SCM_DIR", dir_);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral(SCMD_BIN), {QStringLiteral("--dir"), dir_, QStringLiteral("--foreground")});
    if (FirstLine(process_) != "ready") throw std::runtime_error("kivo-scmd is not ready");
  }
  ~ScmDaemon() { Stop(process_); }
  ScmDaemon(const ScmDaemon&) = delete;
  ScmDaemon& operator=(const ScmDaemon&) = delete;

  const QString& Dir() const { return dir_; }

 private:
  QString dir_;
  QProcess process_;
};

// The stand-in gateway service, installed as KivoSMSService; its states are set through
// the files of its control folder.
class FakeService {
 public:
  explicit FakeService(const QString& controlDir, const std::u16string& commandLine = {})
      : controlDir_(controlDir) {
    QDir().mkpath(controlDir_);
    manager_.reset(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
    if (!manager_) throw std::runtime_error("no service manager: " + std::to_string(scm::GetLastError()));
    const std::u16string command =
        commandLine.empty()
            ? (u"\"" + QStringLiteral(FAKE_SERVICE_BIN).toStdU16String() + u"\" \"" +
               controlDir_.toStdU16String() + u"\"")
            : commandLine;
    service_.reset(scm::CreateService(manager_, u"KivoSMSService", u"Kivo_SMS_Service",
                                      scm::SERVICE_ALL_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS,
                                      scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                                      command.c_str()));
    if (!service_) throw std::runtime_error("cannot install: " + std::to_string(scm::GetLastError()));
  }

  // The state the service reports as soon as it runs, and when asked to stop.
  void SetStartState(uint32_t state) { Write(QStringLiteral("start"), state); }
  void SetStopState(uint32_t state) { Write(QStringLiteral("stop"), state); }

  // Has the running service report `state`, and waits until the manager shows it.
  bool Report(uint32_t state) {
    Write(QStringLiteral("state"), state);
    return WaitFor(state);
  }

  bool Start() { return scm::StartService(service_) && WaitForStartTaken(); }
  bool StopFromElsewhere() {
    scm::SERVICE_STATUS status;
    return scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, status);
  }

  uint32_t State() {
    scm::SERVICE_STATUS status;
    return scm::QueryServiceStatus(service_, status) ? status.dwCurrentState : 0;
  }

  bool WaitFor(uint32_t state) {
    for (int i = 0; i < 1000; ++i) {
      if (State() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  QString Trace() const {
    QFile file(controlDir_ + QStringLiteral("/trace"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

 private:
  bool WaitForStartTaken() {
    for (int i = 0; i < 1000; ++i) {
      const uint32_t s = State();
      if (s != scm::SERVICE_STOPPED && s != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Write(const QString& name, uint32_t state) {
    const QString path = controlDir_ + QLatin1Char('/') + name;
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write control file");
    file.write(QByteArray::number(state));
    file.close();
    QFile::remove(path);
    QFile::rename(path + QStringLiteral(".new"), path);
  }

  QString controlDir_;
  scm::ServiceHandle manager_;
  scm::ServiceHandle service_;
};

// A simulator (kivo-server-sim, smsgw-sim) on free loopback ports.
class ServerSim {
 public:
  explicit ServerSim(const QStringList& extraArgs) : ServerSim(QStringLiteral(SERVER_SIM_BIN), extraArgs) {}
  ServerSim(const QString& program, const QStringList& extraArgs) {
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--control-port"),
                     QStringLiteral("0")};
    args += extraArgs;
    process_.start(program, args);
    const QList<QByteArray> words = FirstLine(process_).split(' ');
    if (words.size() != 4 || words[0] != "listening") throw std::runtime_error("the simulator did not listen");
    port_ = words[1].toUShort();
  }
  ~ServerSim() { Stop(process_); }
  ServerSim(const ServerSim&) = delete;
  ServerSim& operator=(const ServerSim&) = delete;

  quint16 Port() const { return port_; }

 private:
  QProcess process_;
  quint16 port_ = 0;
};

// Keeps a picture of the window for a reviewer.
inline void SaveScreenshot(QWidget& window, const QString& fileName) {
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  const QString path = QStringLiteral(SCREENSHOT_DIR "/") + fileName;
  QVERIFY2(window.grab().save(path), qPrintable(path));
}

}  // namespace kivo::panel::testing
