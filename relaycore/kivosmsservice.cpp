#include "relaycore/kivosmsservice.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "outside/wirepack/wirepack.h"
#include "platform/codepage/codepage.h"
#include "platform/msgloop/msgloop.h"
#include "platform/protect/protect.h"
#include "platform/scm/scm.h"
#include "relaycore/myutils.h"
#include "relaycore/pipes/pipes.h"
#include "relaycore/pipes/status_channel.h"

namespace kivo::relay {

TKivoSMSService* KivoSMSService = nullptr;

namespace {

std::u16string Decimal(std::int64_t value) { return codepage::Utf8ToUtf16(std::to_string(value)); }

std::u16string Reason(const std::exception& failure) { return codepage::Utf8ToUtf16(failure.what()); }

}  // namespace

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
  // The panel's users start and stop it.
  p.GroupControl = true;
  return p;
}

ServiceSite ServiceSite::FromProcess() {
  ServiceSite site;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  site.programFolder = ec ? std::filesystem::current_path() : exe.parent_path();
  site.log = &filelog::ProcessLog();
  // A gateway stand-in on another port.
  if (const char* port = std::getenv("KIVO_GATEWAY_PORT"); port != nullptr && *port != '\0') {
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    if (*end == '\0' && value > 0 && value <= 65535)
      site.gatewayPort = static_cast<std::uint16_t>(value);
  }
  // A shorter connected watchdog period, so that demonstrations see result 4 sooner.
  if (const char* period = std::getenv("RELAYCORE_GATEWAY_CHECK_MS");
      period != nullptr && *period != '\0') {
    char* end = nullptr;
    const long value = std::strtol(period, &end, 10);
    if (*end == '\0' && value > 0 && value <= 60000)
      site.gatewayConnectedPeriodMs = static_cast<std::int32_t>(value);
  }
  return site;
}

TKivoSMSService::TKivoSMSService(ServiceSite site)
    : svcapp::TNtService(KivoSMSServiceProperties()),
      _Backlog(TKivoBacklog::Site{
          &_SQLConnection,
          [this](const std::u16string& sender, const std::u16string& cookie,
                 const std::u16string& mobile, std::int32_t result) {
            return ReportSendResult(sender, cookie, mobile, result);
          },
          [this](const TDeliverInfo& sms) { return SendMoToKivo(sms); },
          [this] { return _KivoConnected; },
          [this](std::u16string_view text) { Log(text); },
          [this](std::u16string_view text, const std::exception& e) { LogException(text, e); },
          [this](const std::u16string& text) { EventLog(text); },
          [this] { return TickNow(); },
          [this] { _svKivoBacklogTimer.SetEnabled(true); }}),
      site_(std::move(site)) {
  if (site_.log == nullptr) site_.log = &filelog::ProcessLog();
  if (!site_.eventLog) site_.eventLog = svcapp::DefaultEventLog();

  _IdTCPClient.Host = DefaultGatewayHost();
  if (site_.gatewayPort != 0) _IdTCPClient.Port = site_.gatewayPort;

  _svConnectKivoTimer.SetEnabled(false);
  _svConnectKivoTimer.SetOnTimer([this](svcapp::TsvTimer& s) { _svConnectKivoTimerTimer(s); });
  _svReadDataTimer.SetEnabled(false);
  _svReadDataTimer.SetInterval(100);
  _svReadDataTimer.SetOnTimer([this](svcapp::TsvTimer& s) { _svReadDataTimerTimer(s); });
  _svConnectSMSGatewayTimer.SetEnabled(false);
  _svConnectSMSGatewayTimer.SetOnTimer(
      [this](svcapp::TsvTimer& s) { _svConnectSMSGatewayTimerTimer(s); });
  _svKivoBacklogTimer.SetEnabled(false);
  _svKivoBacklogTimer.SetInterval(kWaitingReportPeriodMs);
  _svKivoBacklogTimer.SetOnTimer([this](svcapp::TsvTimer& s) { _svKivoBacklogTimerTimer(s); });
  AddTimer(_svConnectKivoTimer);
  AddTimer(_svReadDataTimer);
  AddTimer(_svConnectSMSGatewayTimer);
  AddTimer(_svKivoBacklogTimer);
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

void TKivoSMSService::EventLog(const std::u16string& text) { site_.eventLog(kServiceName, text); }

void TKivoSMSService::LogException(std::u16string_view text, const std::exception& failure) {
  site_.log->WriteException(text, failure);
}

std::int32_t TKivoSMSService::NowUnixSeconds() const {
  const std::int64_t now =
      site_.nowUnixSeconds ? site_.nowUnixSeconds() : DateTimeToUnixSeconds(NowLocal());
  // Kept as 32-bit seconds, as the history's columns are.
  return static_cast<std::int32_t>(now);
}

// ---- lifecycle ------------------------------------------------------------------------------

void TKivoSMSService::NtServiceCreate(svcapp::TNtService&) {
  site_.log->Enable();
  _WriteBufferCS = std::make_unique<std::recursive_mutex>();
  // Served from here on, in every run of the program, before any start.
  _PipeServer = std::make_unique<pipes::TPBPipeServer>(
      pipes::ServiceRequestPipe, [this](const std::u16string& data) { OnPipeRequest(data); });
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
    ReadAnswersBeforeStop();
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
  _KivoRetryInterval = kKivoFirstRetryMs;
  ScheduleKivoCheck(kKivoFirstRetryMs);
}

// ---- history store and settings ----------------------------------------------------------

void TKivoSMSService::OpenStorage() {
  LoadSettings();
  _SQLConnection.Database = DatabasePath();
  _SQLConnection.Open();
  // What an earlier run could not hand over goes once the Kivo link is up.
  _Backlog.Open();
}

void TKivoSMSService::CloseStorage() {
  if (const std::size_t unstored = _Backlog.Close(); unstored > 0)
    EventLog(Decimal(static_cast<std::int64_t>(unstored)) +
             u" SMS results were reported but never stored in the history, which had no room");
  SaveSettings();
  _SQLConnection.Close();
}

void TKivoSMSService::_SQLConnectionAfterConnect(TSQLConnection& Sender) {
  RunSetupStatements(Sender);
}

void TKivoSMSService::LoadSettings() {
  const SettingsFile file(SettingsPath());
  bool passwordUnreadable = false;
  _LoginInfo = file.Load(&passwordUnreadable);
  _SettingsOnFile = file.ReadServiceShare();
  _AccountOnFile = file.ReadAccountText();
  if (passwordUnreadable)
    EventLog(u"the PASSWORD value in " + SettingsPath().u16string() +
             u" is sealed but cannot be unsealed with the machine key in " +
             codepage::Utf8ToUtf16(protect::MachineKeyFolder()) +
             u" (the key is missing or was replaced): it is not used, and the sms gateway is "
             u"not dialled until the password is entered again");
}

void TKivoSMSService::SaveSettings() {
  SettingsFile(SettingsPath()).SaveChanged(_LoginInfo, _SettingsOnFile);
}

// ---- timers ------------------------------------------------------------------------------------

void TKivoSMSService::ScheduleKivoCheck(std::int32_t interval) {
  _svConnectKivoTimer.SetInterval(static_cast<std::uint32_t>(interval));
  _svConnectKivoTimer.SetEnabled(true);
}

void TKivoSMSService::ScheduleGatewayCheck(std::int32_t interval) {
  _svConnectSMSGatewayTimer.SetInterval(static_cast<std::uint32_t>(interval));
  _svConnectSMSGatewayTimer.SetEnabled(true);
}

// ---- Kivo server link -----------------------------------------------------------------------

namespace {

// The application identity the service registers with.
constexpr std::u16string_view kAppGUID = u"{97801eca-0e36-0224-5b5f-7515906904da}";
constexpr std::u16string_view kAppName = u"brenvale.kivo.sms";
constexpr std::int32_t kSmsWordLimit = 204;
constexpr std::int32_t kAppThreadCount = 4;
// The incoming SMS's receiver id at the server.
constexpr std::u16string_view kMoRecvID = u"#0";

// The document element's attribute, empty when missing.
std::u16string Attribute(const pugi::xml_node& element, const char* name) {
  return codepage::Utf8ToUtf16(element.attribute(name).as_string());
}

}  // namespace

void TKivoSMSService::_svConnectKivoTimerTimer(svcapp::TsvTimer&) {
  _svConnectKivoTimer.SetEnabled(false);
  bool wasUp = _KivoConnected;
  const bool atOnce = std::exchange(_KivoRetryAtOnce, false);
  std::exception_ptr failure;
  try {
    if (_KivoConnected) {
      try {
        std::u16string version;
        kivosdk::OleCheck(_RootObj->GetServerVersion(&version));
        Log(u"Kivo Server Version:" + version);
      } catch (const kivosdk::EOleException& e) {
        LogException(u"getVersion failed", e);
        DisconnectKivo();
        // Built again in the check that found it lost, not two minutes on.
        ConnectKivo();
      }
    } else {
      ConnectKivo();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  wasUp = wasUp || _KivoConnected;
  try {
    if (_KivoConnected) _Backlog.Turn();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Re-armed in every case, unless a call that failed in this check has asked for the
  // retry at once; the timer dispatch logs a failure.
  if (_KivoConnected)
    _KivoRetryInterval = 0;
  else if (wasUp || atOnce)
    _KivoRetryInterval = kKivoFirstRetryMs;  // lost in this check, or again right after
  else if (_KivoRetryInterval > 0)
    _KivoRetryInterval = std::min(2 * _KivoRetryInterval, kKivoCheckMs);
  if (!_KivoRetryAtOnce)
    ScheduleKivoCheck(_KivoRetryInterval > 0 ? _KivoRetryInterval : kKivoCheckMs);
  if (failure) std::rethrow_exception(failure);
}

void TKivoSMSService::ConnectKivo() {
  Log(u"prepare to connect Kivo server");
  _KivoConnected = false;
  NotifyPanel(status::KivoConnecting);
  try {
    _RootObj = kivosdk::CoKivoSAPIRootObj::Create();
    kivosdk::OleCheck(_RootObj->SetServerAddress(_LoginInfo.SdkServerAddr));
    kivosdk::OleCheck(_RootObj->SetServerPort(SdkPort(_LoginInfo.SdkServerPort)));
    std::shared_ptr<kivosdk::IKivoSAPISmsObj> smsObj;
    const kivosdk::HRESULT got = _RootObj->GetSmsObj(&smsObj);
    _SmsObj = smsObj;
    kivosdk::OleCheck(got);
    if (!_SmsObj) kivosdk::OleCheck(kivosdk::E_POINTER);

    kivosdk::OleCheck(_SmsObj->AppAction(0));
    kivosdk::OleCheck(_SmsObj->AppGUID(std::u16string(kAppGUID)));
    kivosdk::OleCheck(_SmsObj->AppName(std::u16string(kAppName)));
    kivosdk::OleCheck(_SmsObj->AppPriority(0));
    kivosdk::OleCheck(_SmsObj->SmsWordLimit(kSmsWordLimit));
    kivosdk::OleCheck(_SmsObj->RegisterApp());
    kivosdk::OleCheck(_SmsObj->StartApp(std::u16string(1, u'\0'), kAppThreadCount));

    if (_SmsObjEventSink) {
      _SmsObjEventSink->Disconnect();
      _SmsObjEventSink.reset();
    }
    _SmsObjEventSink = std::make_unique<kivosdk::TKivoSAPISmsObj>();
    _SmsObjEventSink->OnSendSmsMessage =
        [this](kivosdk::TKivoSAPISmsObj& sender, const std::u16string& szSender,
               const std::u16string& szSmsSender, const std::u16string& szRecvMobiles,
               const std::u16string& szMsg, const std::u16string& szCookie) {
          SmsObjSendSmsMessage(sender, szSender, szSmsSender, szRecvMobiles, szMsg, szCookie);
        };
    kivosdk::OleCheck(_SmsObjEventSink->ConnectTo(_SmsObj));

    _KivoConnected = true;
    GetKivoNumber();
    NotifyPanel(status::KivoConnected);
    Log(u"Kivo server was connected");
  } catch (const kivosdk::EOleException& e) {
    _KivoConnected = false;
    NotifyPanel(status::KivoConnectFailed);
    LogException(u"creating sms object failed", e);
  }
}

void TKivoSMSService::GetKivoNumber() {
  try {
    std::u16string xml;
    kivosdk::OleCheck(_RootObj->GetEnterpriseInfo(&xml));
    pugi::xml_document document;
    const std::string text = codepage::Utf16ToUtf8(xml);
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed)
      throw filelog::NamedFailure("EDOMParseError",
                                  std::string("enterprise data: ") + parsed.description());
    const pugi::xml_node element = document.document_element();
    if (!element) throw filelog::NamedFailure("EDOMParseError", "enterprise data: no element");

    const std::u16string number = Attribute(element, "EnterpriseNumber");
    // The account name of this run only; setting.dat keeps what the panel wrote.
    if (_LoginInfo.UserName.empty()) _LoginInfo.UserName = number;
    {
      // The pipe thread reads KivoNumber for the balance request.
      std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
      _LoginInfo.KivoNumber = number;
      _LoginInfo.ShortName = Attribute(element, "EnterpriseShortName");
    }
  } catch (const kivosdk::EOleException& e) {
    LogException(u"GetKivoNumber failed", e);
    return;
  }
  SaveSettings();
}

void TKivoSMSService::DisconnectKivo() {
  _KivoConnected = false;
  try {
    if (_SmsObjEventSink) {
      kivosdk::OleCheck(_SmsObjEventSink->Disconnect());
      _SmsObjEventSink.reset();
    }
    if (_SmsObj) {
      kivosdk::OleCheck(_SmsObj->UnRegisterApp());
      kivosdk::OleCheck(_SmsObj->StopApp());
    }
    _SmsObj.reset();
    _RootObj.reset();
    Log(u"Kivo server was disconnected");
  } catch (const kivosdk::EOleException& e) {
    LogException(u"releasing sms object failed", e);
  }
}

// ---- codec callbacks ------------------------------------------------------------------------
// Plain functions the codec calls synchronously; each forwards to the process's service
// object. A failure never crosses the codec: it is kept per thread and raised again by
// the caller once the codec has returned.

namespace {

thread_local std::exception_ptr tCallbackFailure;

template <class Body>
void Forward(Body body) noexcept {
  try {
    if (KivoSMSService == nullptr) throw std::logic_error("no service object");
    body(*KivoSMSService);
  } catch (...) {
    if (!tCallbackFailure) tCallbackFailure = std::current_exception();
  }
}

// Brackets one codec call: forgets an earlier failure, then raises the call's own.
class CodecCall {
 public:
  CodecCall() { tCallbackFailure = nullptr; }
  ~CodecCall() { tCallbackFailure = nullptr; }
  CodecCall(const CodecCall&) = delete;
  CodecCall& operator=(const CodecCall&) = delete;
  std::int32_t Done(std::int32_t result) {
    if (auto failure = std::exchange(tCallbackFailure, nullptr)) std::rethrow_exception(failure);
    return result;
  }
};

std::u16string Text(const WpChar16* text) { return text != nullptr ? text : u""; }

extern "C" void OnPbLoginPacket(const std::uint8_t* buffer, std::int32_t count) {
  Forward([&](TKivoSMSService& s) { s.SetLoginBuffer(buffer, count); });
}

extern "C" void OnPbPacket(const std::uint8_t* buffer, std::int32_t count) {
  Forward([&](TKivoSMSService& s) { s.SetWriteBuffer(buffer, count); });
}

extern "C" void OnPbLoginAck(std::int32_t result, std::int32_t phsLimit, std::int32_t normalLimit) {
  Forward([&](TKivoSMSService& s) { s.SetLoginAckInfo(result == 0, phsLimit, normalLimit); });
}

extern "C" void OnPbSubmitAck(const WpChar16* SeqId, std::int32_t errorCode,
                              const WpChar16* mobiles) {
  Forward([&](TKivoSMSService& s) { s.SetSubmitAck(Text(SeqId), errorCode, Text(mobiles)); });
}

extern "C" void OnPbActiveAck() {
  Forward([](TKivoSMSService& s) { s.Site().log->WriteDaily(u"received active req/ack..."); });
}

extern "C" void OnPbDeliverReq(const WpChar16* SeqId, const WpChar16* Mobile,
                               const WpChar16* Receiver, const WpChar16* Msg) {
  Forward([&](TKivoSMSService& s) {
    s.SetDeliverInfo(TDeliverInfo{Text(SeqId), Text(Mobile), Text(Receiver), Text(Msg)});
  });
}

extern "C" void OnPbQueryBalanceAck(std::int32_t, std::int32_t balance) {
  Forward([&](TKivoSMSService& s) { s.SetBalance(balance); });
}

}  // namespace

// ---- forwarding and results -----------------------------------------------------------------

namespace {

// Empty after trimming blanks and control characters from both ends.
bool BlankText(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= u' '; });
}

std::u16string XmlAttributeValue(std::u16string_view value) {
  std::u16string out;
  out.reserve(value.size());
  for (char16_t c : value) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void TKivoSMSService::SmsObjSendSmsMessage(kivosdk::TKivoSAPISmsObj&,
                                           const std::u16string& szSender,
                                           const std::u16string& szSmsSender,
                                           const std::u16string& szRecvMobiles,
                                           const std::u16string& szMsg,
                                           const std::u16string& szCookie) {
  // Nothing leaves into the SDK's event dispatch.
  try {
    Log(szSender + u"|" + szSmsSender + u"|" + szRecvMobiles + u"|" + szMsg + u"|" + szCookie);
    const std::u16string& sender = BlankText(szSender) ? szSmsSender : szSender;
    std::u16string msgId;
    try {
      AddHistory(sender, szRecvMobiles, szMsg, szCookie, msgId);
    } catch (const std::exception& e) {
      // Nothing is stored or submitted; the sender must still hear of it. The event log
      // also gets it, since a full disk may keep the exception log from being written.
      LogException(u"adding the request to the history failed", e);
      EventLog(u"adding an SMS request to the history failed, from " + sender + u" to " +
               szRecvMobiles + u": " + Reason(e));
      for (const auto& mobile : SplitMobiles(szRecvMobiles))
        ReportSendResult(sender, szCookie, mobile, kResultNotStored);
      return;
    }
    if (_SMSGatewayConnected) {
      std::unique_lock<std::recursive_mutex> lock(*_WriteBufferCS);
      std::int32_t built;
      {
        CodecCall call;
        built = call.Done(site_.codec.ToSubmitReq(msgId.c_str(), sender.c_str(), szRecvMobiles.c_str(),
                                        szMsg.c_str(), _LoginInfo.ShortName.c_str(), OnPbPacket));
      }
      if (built != 0) {
        lock.unlock();
        SetSendResult(msgId, szRecvMobiles, 3);
        return;
      }
      try {
        WriteGatewayFrame(_WriteBuffer);
        AwaitAnswer(msgId);
      } catch (const std::exception& e) {
        // The row stays waiting; the timeout scan reports it once the link is back.
        LogException(u"writing the submit to the sms gateway failed, msgId " + msgId, e);
      }
    } else {
      SetSendResult(msgId, szRecvMobiles, 1);
    }
  } catch (const std::exception& e) {
    LogException(u"handling the outgoing sms failed", e);
  }
}

void TKivoSMSService::AddHistory(const std::u16string& sender, const std::u16string& mobiles,
                                 const std::u16string& msg, const std::u16string& cookie,
                                 std::u16string& msgId) {
  msgId = NewGuidText();
  InsertHistory(_SQLConnection, msgId, sender, mobiles, msg, cookie, NowUnixSeconds());
}

void TKivoSMSService::SetSubmitAck(const std::u16string& SeqId, std::int32_t errorCode,
                                   const std::u16string& mobiles) {
  _AnswersAwaited.erase(SeqId);
  SetSendResult(SeqId, mobiles, errorCode);
}

void TKivoSMSService::SetSendResult(const std::u16string& msgId, const std::u16string& mobiles,
                                    std::int32_t result) {
  // Recorded, then reported per mobile: now, or once the Kivo link takes it, in order.
  _Backlog.Record(msgId, mobiles, result, NowUnixSeconds());
}

void TKivoSMSService::_svKivoBacklogTimerTimer(svcapp::TsvTimer&) {
  _svKivoBacklogTimer.SetEnabled(false);
  // A stop or a lost link may have come between: the rest waits for the link.
  if (_KivoConnected) _Backlog.Turn();
}

bool TKivoSMSService::ReportSendResult(const std::u16string& sender, const std::u16string& cookie,
                                       const std::u16string& mobile, std::int32_t result) {
  // The link is down, or a connect is still unfinished: the result waits for it.
  if (!_KivoConnected || !_SmsObj) return false;
  const std::u16string text = SendResultText(result);
  const std::u16string xml =
      u"<Result><Item Mobile=\"" + XmlAttributeValue(mobile) + u"\"" +
      (result == 0 ? u"" : u" bSuccess=\"1\"") + u" Result=\"" + XmlAttributeValue(text) +
      u"\"/></Result>";
  try {
    kivosdk::OleCheck(_SmsObj->ReSendSmsMessage(sender, cookie, xml));
    _KivoRetriedAtOnce = false;
    return true;
  } catch (const kivosdk::EOleException& e) {
    // Logged once per loss: the results after it wait without trying the link.
    LogException(u"ReSendSmsMessage failed, from " + sender + u" to " + mobile, e);
    KivoLinkLost();
    return false;
  }
}

void TKivoSMSService::KivoLinkLost() {
  DisconnectKivo();
  if (!_KivoRetriedAtOnce) {
    // Built again at once: one failed call must not keep the server refusing every SMS
    // until the watchdog's retry.
    _KivoRetriedAtOnce = true;
    _KivoRetryAtOnce = true;
    ScheduleKivoCheck(kKivoRetryAtOnceMs);
    return;
  }
  _KivoRetryInterval = kKivoFirstRetryMs;
  ScheduleKivoCheck(kKivoFirstRetryMs);
}

// ---- gateway link ---------------------------------------------------------------------------

void TKivoSMSService::WriteGatewayFrame(const std::vector<std::uint8_t>& frame) {
  _IdTCPClient.Write(frame);
}

void TKivoSMSService::ConnectSMSGateway() {
  Log(u"prepare to connect sms gateway");
  {
    std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
    _SMSGatewayConnected = false;
  }
  _SMSGatewayLoggedIn = false;
  _AnswersAwaited.clear();
  try {
    _IdTCPClient.Host = _LoginInfo.SmsServerAddr;
    _IdTCPClient.ReadTimeout = -1;
    // The connect may block up to its time-out; the flag is clear, so no writer waits on it.
    _IdTCPClient.Connect();
    _IdTCPClient.ReadTimeout = _IdTCPClient.ConnectedReadTimeout;
    {
      std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
      _SMSGatewayConnected = true;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
      CodecCall call;
      if (call.Done(site_.codec.ToLoginReq(_LoginInfo.UserName.c_str(), _LoginInfo.Password.c_str(),
                                 _LoginInfo.KivoNumber.c_str(), OnPbLoginPacket)) != 0)
        throw filelog::NamedFailure("Exception", "packet login data failed");
      WriteGatewayFrame(_LoginBuffer);
    }
    _svReadDataTimer.SetEnabled(true);
    // Bounds the wait for the login answer as well.
    ScheduleGatewayCheck(60000);
    Log(u"sms gateway was connected");
  } catch (const std::exception& e) {
    LogException(u"connecting SMS gateway failed", e);
    NotifyPanel(status::GatewayConnectFailed(_LoginInfo.SmsServerAddr));
    DisconnectSMSGateway();
    ScheduleGatewayCheck(60000);
  }
}

void TKivoSMSService::DisconnectSMSGateway() {
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
      _SMSGatewayConnected = false;
      _svConnectSMSGatewayTimer.SetEnabled(false);
      _svReadDataTimer.SetEnabled(false);
      _IdTCPClient.Disconnect();
    }
    Log(u"SMS gateway was disconnected");
  } catch (const EIdSocketError& e) {
    LogException(u"EIdSocketError happened when calling DisconnectSMSGateway;", e);
  } catch (const std::exception& e) {
    LogException(u"Exception happened when calling DisconnectSMSGateway;", e);
  }
}

void TKivoSMSService::_svConnectSMSGatewayTimerTimer(svcapp::TsvTimer&) {
  _svConnectSMSGatewayTimer.SetEnabled(false);
  if (_LoginInfo.UserName.empty() || _LoginInfo.Password.empty()) {
    Log(u"login info is missing, will connect sms gateway later");
    NotifyPanel(status::GatewayAccountMissing);
    ScheduleGatewayCheck(60000);
    return;
  }
  if (_SMSGatewayConnected && !_SMSGatewayLoggedIn) {
    // The login has gone unanswered for a whole period: drop it and log in again.
    DisconnectSMSGateway();
  } else if (_SMSGatewayConnected) {
    try {
      _Backlog.StoreUnstored();
      const std::int32_t scanned = NowUnixSeconds();
      // Those whose result waits for room in the history are answered already.
      for (const auto& row : SelectWaiting(_SQLConnection, scanned))
        if (!_Backlog.AwaitsRoom(row.msgId)) SetSendResult(row.msgId, row.mobiles, 4);
      // Then the mobiles that a partial answer of the gateway left out.
      for (const auto& row : SelectUnansweredDue(_SQLConnection, scanned))
        SetSendResult(row.msgId, row.mobiles, 4);
      const std::int32_t now = NowUnixSeconds();
      if (static_cast<std::int64_t>(now) - _LastActiveTime >= 180) {
        _LastActiveTime = now;
        SendActiveReq();
      }
    } catch (...) {
      // The watchdog keeps its period; the timer dispatch logs the failure.
      ScheduleGatewayCheck(site_.gatewayConnectedPeriodMs);
      throw;
    }
    ScheduleGatewayCheck(site_.gatewayConnectedPeriodMs);
    return;
  }
  if (_LoginInfo.Valid) ConnectSMSGateway();
}

void TKivoSMSService::_svReadDataTimerTimer(svcapp::TsvTimer&) {
  if (!_SMSGatewayConnected) return;
  _svReadDataTimer.SetEnabled(false);
  try {
    if (!ReadGatewayFrame(true)) {
      _svReadDataTimer.SetEnabled(true);
      return;
    }
    // Frames that came together are taken in the same tick while each is already whole in
    // the receive buffer and the tick's budget lasts: a burst of answers must not wait
    // 100 ms a frame while the timeout scan counts, and the other timers and the Kivo
    // server's events still run between ticks.
    const auto started = TickNow();
    while (_SMSGatewayConnected && TickNow() - started < kReaderTickBudget && WholeFrameWaiting())
      ReadGatewayFrame(false);
    // A rejected login has closed the link; the reader stays off then.
    if (_SMSGatewayConnected) _svReadDataTimer.SetEnabled(true);
  } catch (const EIdSocketError& e) {
    LogException(u"EIdSocketError happened when reading data", e);
    DisconnectSMSGateway();
    ScheduleGatewayCheck(10000);
  } catch (const std::exception& e) {
    LogException(u"Exception happened when reading data", e);
    DisconnectSMSGateway();
    ScheduleGatewayCheck(10000);
  }
}

std::chrono::steady_clock::time_point TKivoSMSService::TickNow() const {
  return site_.tickClock ? site_.tickClock() : std::chrono::steady_clock::now();
}

bool TKivoSMSService::WholeFrameWaiting() {
  if (_IdTCPClient.TakeAvailable(10) < 10) return false;
  std::int32_t commandId = 0;
  std::int32_t bodyLength = 0;
  // A header the reader refuses is taken too, so that its failure comes now.
  if (PbParseHeader(_IdTCPClient.BufferedData(), 10, &commandId, &bodyLength) != 0) return true;
  if (bodyLength < 0 || bodyLength > kMaxGatewayBodyLength) return true;
  const std::size_t frame = 10 + static_cast<std::size_t>(bodyLength);
  return _IdTCPClient.TakeAvailable(frame) >= frame;
}

bool TKivoSMSService::ReadGatewayFrame(bool allowTimeout) {
  // Nothing has arrived: the thread is not held waiting for it, the next tick looks again.
  if (allowTimeout && !_IdTCPClient.Readable()) return false;
  std::vector<std::uint8_t> buffer;
  if (!ReadGatewayBytes(buffer, 10, allowTimeout)) return false;
  std::int32_t commandId = 0;
  std::int32_t bodyLength = 0;
  if (PbParseHeader(buffer.data(), 10, &commandId, &bodyLength) != 0)
    throw EIdSocketError("parsing header data failed");
  ReadGatewayBytes(buffer, bodyLength, false);
  // The codec refuses a null body, also an empty one.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* body = buffer.empty() ? &kEmpty : buffer.data();

  switch (commandId) {
    case 2: {  // LoginAck
      std::int32_t parsed;
      {
        CodecCall call;
        parsed = call.Done(PbParseLoginAck(body, bodyLength, OnPbLoginAck));
      }
      if (parsed != 0) throw EIdSocketError("parsing data failed");
      if (_SMSGatewayLoggedIn) {
        NotifyPanel(status::GatewayConnected);
        _LastActiveTime = NowUnixSeconds();
        ScheduleGatewayCheck(site_.gatewayConnectedPeriodMs);
      } else {
        // Rejected: Valid is already cleared and saved, so no further attempt is made.
        DisconnectSMSGateway();
        if (_LoginInfo.Valid) ScheduleGatewayCheck(10000);
        else ReportRefusedLogin();
      }
      break;
    }
    case 4: {  // SubmitAck
      CodecCall call;
      call.Done(PbParseSubmitAck(body, bodyLength, OnPbSubmitAck));
      break;
    }
    case 5:  // DeliverReq
      HandleDeliverReq(body, bodyLength);
      break;
    case 8:  // QueryBalanceAck
      HandleQueryBalanceAck(body, bodyLength);
      break;
    case 10: {  // ActiveAck
      CodecCall call;
      call.Done(PbParseActiveAck(body, bodyLength, OnPbActiveAck));
      break;
    }
    default:  // read whole and dropped
      break;
  }
  return true;
}

bool TKivoSMSService::ReadGatewayBytes(std::vector<std::uint8_t>& buffer, std::int32_t count,
                                       bool allowTimeout) {
  // A hostile or broken length must never size the buffer.
  if (count < 0)
    throw filelog::NamedFailure("ERangeError",
                                "invalid body length " + std::to_string(count));
  if (count > kMaxGatewayBodyLength)
    throw filelog::NamedFailure("EOutOfMemory", "body length " + std::to_string(count) +
                                                    " exceeds " +
                                                    std::to_string(kMaxGatewayBodyLength));
  buffer.resize(static_cast<std::size_t>(count));
  const auto got = _IdTCPClient.Read(buffer.data(), buffer.size());
  if (got.timedOut) {
    if (allowTimeout) return false;
    throw EIdSocketError("reading data timeout");
  }
  if (got.read < buffer.size())
    throw EIdSocketError("reading data failed, expected to read " + std::to_string(count) +
                         "bytes, but read " + std::to_string(got.read) + "bytes");
  return true;
}

void TKivoSMSService::SendActiveReq() {
  std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
  CodecCall call;
  if (call.Done(site_.codec.ToActiveReq(NewGuidText().c_str(), OnPbPacket)) != 0) return;
  WriteGatewayFrame(_WriteBuffer);
}

void TKivoSMSService::ReportRefusedLogin() {
  EventLog(u"the sms gateway " + _LoginInfo.SmsServerAddr + u" refused the login of account " +
           _LoginInfo.UserName +
           u"; the service will not dial the gateway again until the account is edited (VALID=1 "
           u"in setting.dat) and the service is started again");
}

void TKivoSMSService::ForgetTimedOutAnswers() {
  // The timeout scan has reported them, or reports them at the next start.
  const std::int32_t now = NowUnixSeconds();
  std::erase_if(_AnswersAwaited, [now](const auto& a) { return now - a.second > 30; });
}

void TKivoSMSService::AwaitAnswer(const std::u16string& msgId) {
  if (_AnswersAwaited.size() >= 1024) ForgetTimedOutAnswers();
  _AnswersAwaited.emplace(msgId, NowUnixSeconds());
}

void TKivoSMSService::ReadAnswersBeforeStop() {
  if (!_SMSGatewayConnected) return;
  const auto started = TickNow();
  const auto timeLeft = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(kStopAnswerWait - (TickNow() - started));
  };
  const std::int32_t readTimeout = _IdTCPClient.ReadTimeout;
  try {
    for (;;) {
      // What is already whole in the receive buffer, answers or not, is taken first.
      while (_SMSGatewayConnected && WholeFrameWaiting() && timeLeft().count() > 0)
        ReadGatewayFrame(false);
      ForgetTimedOutAnswers();
      if (!_SMSGatewayConnected || _AnswersAwaited.empty()) break;
      const auto left = timeLeft();
      if (left.count() <= 0) break;
      // A silent gateway holds the stop no longer than the time left: the reader does not
      // wait for a header, so the wait for one is made here, in short slices that look at
      // the clock again.
      _IdTCPClient.ReadTimeout = static_cast<std::int32_t>(
          readTimeout < 0 ? left.count() : std::min<std::int64_t>(readTimeout, left.count()));
      if (_IdTCPClient.Readable(static_cast<int>(std::min<std::int64_t>(left.count(), kStopAnswerSlice.count()))))
        ReadGatewayFrame(true);
    }
  } catch (const std::exception& e) {
    LogException(u"reading the answers of the sms gateway at stop failed", e);
  }
  _IdTCPClient.ReadTimeout = readTimeout;
  if (!_AnswersAwaited.empty())
    Log(Decimal(static_cast<std::int64_t>(_AnswersAwaited.size())) +
        u" SMS unanswered by the sms gateway at stop; the timeout scan of the next start reports "
        u"them");
}

void TKivoSMSService::SetLoginBuffer(const std::uint8_t* buffer, std::int32_t count) {
  _LoginBuffer.assign(buffer, buffer + std::max<std::int32_t>(0, count));
}

void TKivoSMSService::SetWriteBuffer(const std::uint8_t* buffer, std::int32_t count) {
  std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
  _WriteBuffer.assign(buffer, buffer + std::max<std::int32_t>(0, count));
}

void TKivoSMSService::SetLoginAckInfo(bool succ, std::int32_t, std::int32_t) {
  _SMSGatewayLoggedIn = succ;
  _LoginInfo.Valid = succ;
  if (!succ && SettingsFile(SettingsPath()).ReadAccountText() != _AccountOnFile) {
    // Refused with the account read at start, which the operator has edited since: the file's
    // VALID belongs to the edited one, now and at the stop.
    _SettingsOnFile.Valid = u"0";
    return;
  }
  // The gateway's answer is written whatever the file held.
  _SettingsOnFile.Valid.reset();
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    // The gateway's answer holds for this run: a file that cannot be written (a full disk)
    // must not close the link and log in again every 10 s. The next save writes it.
    LogException(u"saving the login answer failed", e);
    EventLog(std::u16string(u"writing VALID=") + (succ ? u"1" : u"0") +
             u" to setting.dat after the gateway's login answer failed: " + Reason(e));
  }
}

// ---- incoming SMS ---------------------------------------------------------------------------

void TKivoSMSService::HandleDeliverReq(const std::uint8_t* body, std::int32_t length) {
  {
    CodecCall call;
    // A body the codec refuses is dropped, unacknowledged and unlogged.
    if (call.Done(PbParseDeliverReq(body, length, OnPbDeliverReq)) != 0) return;
  }
  // Handed to the Kivo server, or kept in the history until the server takes it; one that
  // could be neither stays unacknowledged, and the gateway link stays up.
  if (!_Backlog.Incoming(_DeliverInfo, NowUnixSeconds())) return;
  // Acknowledged only once the message is with the Kivo server or in the history.
  std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
  CodecCall call;
  if (call.Done(site_.codec.ToDeliverAck(_DeliverInfo.SeqId.c_str(), 0, OnPbPacket)) != 0) return;
  WriteGatewayFrame(_WriteBuffer);
}

bool TKivoSMSService::SendMoToKivo(const TDeliverInfo& sms) {
  if (!_KivoConnected || !_SmsObj) return false;
  try {
    kivosdk::OleCheck(_SmsObj->SendMoSmsMessage(sms.Mobile, sms.Receiver, sms.Msg,
                                                std::u16string(kMoRecvID)));
    _KivoRetriedAtOnce = false;
    return true;
  } catch (const kivosdk::EOleException& e) {
    LogException(u"SendMoSmsMessage failed, from " + sms.Mobile, e);
    KivoLinkLost();
    return false;
  }
}

void TKivoSMSService::SetDeliverInfo(const TDeliverInfo& info) { _DeliverInfo = info; }

// ---- status channel -------------------------------------------------------------------------

void TKivoSMSService::NotifyPanel(std::u16string_view text) { status::SendStatusLine(text); }

// ---- balance --------------------------------------------------------------------------------

void TKivoSMSService::OnPipeRequest(const std::u16string&) { SendQueryBalanceReq(); }

void TKivoSMSService::SendQueryBalanceReq() {
  if (!_WriteBufferCS) return;
  std::lock_guard<std::recursive_mutex> lock(*_WriteBufferCS);
  if (!_SMSGatewayConnected) return;
  CodecCall call;
  if (call.Done(site_.codec.ToQueryBalanceReq(NewGuidText().c_str(), _LoginInfo.KivoNumber.c_str(),
                                    OnPbPacket)) != 0)
    return;
  WriteGatewayFrame(_WriteBuffer);
}

void TKivoSMSService::HandleQueryBalanceAck(const std::uint8_t* body, std::int32_t length) {
  CodecCall call;
  call.Done(PbParseQueryBalanceAck(body, length, OnPbQueryBalanceAck));
}

void TKivoSMSService::SetBalance(std::int32_t balance) {
  // A history with no room must not close the gateway link and drop the answers already
  // read with it: the balance is known, so it is shown all the same.
  try {
    UpdateBalance(_SQLConnection, balance, NowUnixSeconds());
  } catch (const EDatabaseError& e) {
    LogException(u"storing the balance failed", e);
    EventLog(u"storing the SMS balance " + Decimal(balance) + u" failed: " + Reason(e));
  }
  NotifyPanel(status::BalanceLine(balance));
}

}  // namespace kivo::relay
