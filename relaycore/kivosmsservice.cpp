#include "relaycore/kivosmsservice.h"

#include <system_error>

#include "platform/codepage/codepage.h"
#include "platform/scm/scm.h"
#ifdef KIVO_HAVE_PIPES
#include "relaycore/pipes/pipes.h"
#endif

namespace kivo::relay {

TKivoSMSService* KivoSMSService = nullptr;

svcapp::ServiceProperties KivoSMSServiceProperties() {
  svcapp::ServiceProperties p;
  p.Name = std::u16string(kServiceName);
  p.DisplayName = std::u16string(kServiceDisplayName);
  p.Description = std::u16string(kServiceDescription);
  // Shared-process type with one service in the program: registered as its own process.
  p.ServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
  p.StartType = scm::SERVICE_AUTO_START;
  p.ErrorControl = scm::SERVICE_ERROR_NORMAL;
  p.ControlsAccepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
  p.WaitHint = 3000;
  p.FailureActions = {scm::SC_ACTION{scm::SC_ACTION_RESTART, kRestartDelayMs}};
  p.StartedByScm = std::u16string(kStartedByScm);
  return p;
}

ServiceSite ServiceSite::FromProcess() {
  ServiceSite site;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  site.programFolder = ec ? std::filesystem::current_path() : exe.parent_path();
  site.log = &filelog::ProcessLog();
  return site;
}

TKivoSMSService::TKivoSMSService(ServiceSite site)
    : svcapp::TNtService(KivoSMSServiceProperties()), site_(std::move(site)) {
  if (site_.log == nullptr) site_.log = &filelog::ProcessLog();

  _svConnectKivoTimer.SetEnabled(false);
  _svConnectKivoTimer.SetOnTimer([this](svcapp::TsvTimer& s) { _svConnectKivoTimerTimer(s); });
  _svReadDataTimer.SetEnabled(false);
  _svReadDataTimer.SetInterval(100);
  _svReadDataTimer.SetOnTimer([this](svcapp::TsvTimer& s) { _svReadDataTimerTimer(s); });
  _svConnectSMSGatewayTimer.SetEnabled(false);
  _svConnectSMSGatewayTimer.SetOnTimer(
      [this](svcapp::TsvTimer& s) { _svConnectSMSGatewayTimerTimer(s); });
  AddTimer(_svConnectKivoTimer);
  AddTimer(_svReadDataTimer);
  AddTimer(_svConnectSMSGatewayTimer);
  _SQLConnection.AfterConnect = [this](TSQLConnection& s) { _SQLConnectionAfterConnect(s); };

  filelog::FileLog* log = site_.log;
  SetExceptionLog([log](std::u16string_view text, const std::exception& e) {
    log->WriteException(text, e);
  });
  OnCreate = [this](svcapp::TNtService& s) { NtServiceCreate(s); };
  OnDestroy = [this](svcapp::TNtService& s) { NtServiceDestroy(s); };
  OnStart = [this](svcapp::TNtService& s, bool& d) { NtServiceStart(s, d); };
  OnStop = [this](svcapp::TNtService& s, bool& d) { NtServiceStop(s, d); };
}

TKivoSMSService::~TKivoSMSService() = default;

std::filesystem::path TKivoSMSService::SettingsPath() const {
  return site_.programFolder / "setting.dat";
}

std::filesystem::path TKivoSMSService::DatabasePath() const {
  return site_.programFolder / "kivodb.dat";
}

void TKivoSMSService::Log(std::u16string_view text) { site_.log->WriteDaily(text); }

// ---- lifecycle ------------------------------------------------------------------------------

void TKivoSMSService::NtServiceCreate(svcapp::TNtService&) {
  site_.log->Enable();
  _WriteBufferCS = std::make_unique<std::recursive_mutex>();
#ifdef KIVO_HAVE_PIPES
  // Served from here on, in every run of the program, before any start.
  _PipeServer = std::make_unique<pipes::TPBPipeServer>(
      pipes::ServiceRequestPipe, [this](const std::u16string& data) { OnPipeRequest(data); });
#endif
}

void TKivoSMSService::NtServiceDestroy(svcapp::TNtService&) {
  _PipeServer.reset();
  _WriteBufferCS.reset();
  site_.log->Disable();
}

void TKivoSMSService::NtServiceStart(svcapp::TNtService&, bool&) {
  Log(u"prepare to start service");
  // The COM apartment of the service thread has no counterpart here.
  OpenStorage();
  ScheduleKivoCheck(100);
  ScheduleGatewayCheck(100);
  Log(u"service was started");
}

void TKivoSMSService::NtServiceStop(svcapp::TNtService&, bool&) {
  Log(u"prepare to stop service");
  try {
    CloseStorage();
    DisconnectSMSGateway();
    DisconnectKivo();
    // Releasing the service thread's COM apartment would come last; nothing to do here.
  } catch (const std::exception& e) {
    Log(u"exception happened:" + codepage::Utf8ToUtf16(e.what()));
  }
  Log(u"service was stopped");
}

void TKivoSMSService::Restart() {
  DisconnectKivo();
  ScheduleKivoCheck(10000);
}

// ---- history store and settings ----------------------------------------------------------

void TKivoSMSService::OpenStorage() {
  LoadSettings();
  _SQLConnection.Database = DatabasePath();
  _SQLConnection.Open();
}

void TKivoSMSService::CloseStorage() {
  SaveSettings();
  _SQLConnection.Close();
}

void TKivoSMSService::_SQLConnectionAfterConnect(TSQLConnection& Sender) {
  RunSetupStatements(Sender);
}

void TKivoSMSService::LoadSettings() { _LoginInfo = SettingsFile(SettingsPath()).Load(); }

void TKivoSMSService::SaveSettings() { SettingsFile(SettingsPath()).Save(_LoginInfo); }

// ---- timers ------------------------------------------------------------------------------------

void TKivoSMSService::ScheduleKivoCheck(std::int32_t interval) {
  _svConnectKivoTimer.SetInterval(static_cast<std::uint32_t>(interval));
  _svConnectKivoTimer.SetEnabled(true);
}

void TKivoSMSService::ScheduleGatewayCheck(std::int32_t interval) {
  _svConnectSMSGatewayTimer.SetInterval(static_cast<std::uint32_t>(interval));
  _svConnectSMSGatewayTimer.SetEnabled(true);
}

// The probe and connect of the Kivo server link are not built yet; the watchdog keeps
// its period.
void TKivoSMSService::_svConnectKivoTimerTimer(svcapp::TsvTimer&) {
  _svConnectKivoTimer.SetEnabled(false);
  ScheduleKivoCheck(120000);
}

// The gateway connect, timeout scan and heartbeat are not built yet; the watchdog keeps
// its period.
void TKivoSMSService::_svConnectSMSGatewayTimerTimer(svcapp::TsvTimer&) {
  _svConnectSMSGatewayTimer.SetEnabled(false);
  ScheduleGatewayCheck(60000);
}

// Not built yet: the reader is switched on only by a gateway connect.
void TKivoSMSService::_svReadDataTimerTimer(svcapp::TsvTimer&) {}

// ---- not built yet: Kivo server link, forwarding, gateway link, incoming SMS, status
// channel and balance. Each does nothing until its part of the service is written.

void TKivoSMSService::ConnectKivo() {}
void TKivoSMSService::DisconnectKivo() {}
void TKivoSMSService::GetKivoNumber() {}
void TKivoSMSService::SmsObjSendSmsMessage(kivosdk::TKivoSAPISmsObj&, const std::u16string&,
                                           const std::u16string&, const std::u16string&,
                                           const std::u16string&, const std::u16string&) {}
void TKivoSMSService::AddHistory(const std::u16string&, const std::u16string&,
                                 const std::u16string&, const std::u16string&, std::u16string&) {}
void TKivoSMSService::SetSendResult(const std::u16string&, const std::u16string&, std::int32_t) {}
void TKivoSMSService::ReportSendResult(const std::u16string&, const std::u16string&,
                                       const std::u16string&, std::int32_t) {}
void TKivoSMSService::SetSubmitAck(const std::u16string&, std::int32_t, const std::u16string&) {}
void TKivoSMSService::ConnectSMSGateway() {}
void TKivoSMSService::DisconnectSMSGateway() {}
bool TKivoSMSService::ReadGatewayBytes(std::vector<std::uint8_t>&, std::int32_t, bool) {
  return false;
}
void TKivoSMSService::SendActiveReq() {}
void TKivoSMSService::SetLoginBuffer(const std::uint8_t*, std::int32_t) {}
void TKivoSMSService::SetWriteBuffer(const std::uint8_t*, std::int32_t) {}
void TKivoSMSService::SetLoginAckInfo(bool, std::int32_t, std::int32_t) {}
void TKivoSMSService::HandleDeliverReq(const std::uint8_t*, std::int32_t) {}
void TKivoSMSService::SetDeliverInfo(const TDeliverInfo&) {}
void TKivoSMSService::NotifyPanel(std::u16string_view) {}
void TKivoSMSService::OnPipeRequest(const std::u16string&) {}
void TKivoSMSService::SendQueryBalanceReq() {}
void TKivoSMSService::HandleQueryBalanceAck(const std::uint8_t*, std::int32_t) {}
void TKivoSMSService::SetBalance(std::int32_t) {}

}  // namespace kivo::relay
