#pragma once
// The gateway bridge service: its service module, components, fields and handlers.
//
// One object per process, kept in KivoSMSService (the codec's plain callbacks reach the
// service through it). The service thread runs start, stop, the three timers and the
// Kivo server's events one at a time; the pipe thread serves the panel's requests.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "outside/kivosdk/kivosdk.h"
#include "outside/wirepack/wirepack.h"
#include "platform/filelog/filelog.h"
#include "platform/svcapp/svcapp.h"
#include "relaycore/history.h"
#include "relaycore/kivobacklog.h"
#include "relaycore/settings.h"
#include "relaycore/tcpclient.h"

namespace kivo::pipes {
class TPBPipeServer;
}

namespace kivo::relay {

// Registration of the service.
inline constexpr std::u16string_view kServiceName = u"KivoSMSService";
inline constexpr std::u16string_view kServiceDisplayName = u"Kivo_SMS_Service";
inline constexpr std::u16string_view kServiceDescription = u"Kivo SMS Service 3.0";
// Proof on the installed command line that the manager started the program.
inline constexpr std::u16string_view kStartedByScm = u"5C1F0E92-7A3D4B68";
inline constexpr std::uint32_t kRestartDelayMs = 10;

svcapp::ServiceProperties KivoSMSServiceProperties();

// The largest frame body the reader takes from the gateway; a longer one is a failed
// read (the gateway's bodies are small messages).
inline constexpr std::int32_t kMaxGatewayBodyLength = 1048576;

// How long one reader tick keeps taking frames that are already waiting, after the first:
// as long as an idle tick may wait for a header (the read time-out), so that in a burst
// the answers of the events handled since the last tick are read in one go. The loop
// still gives the events their turn between ticks.
inline constexpr std::chrono::milliseconds kReaderTickBudget{2000};

// How long a stop waits for the gateway's answers to what the service submitted before it
// closes the link, on the service's clock; well within the manager's wait for a stop.
inline constexpr std::chrono::milliseconds kStopAnswerWait{3000};
// The longest one look for an answer at a stop waits before the clock is read again.
inline constexpr std::chrono::milliseconds kStopAnswerSlice{50};

// The result reported for every mobile of a request that could not be stored: a code
// outside the known ones, so the sender reads "unknown error code".
inline constexpr std::int32_t kResultNotStored = -1;

// The Kivo server watchdog's period while the link is up or was never built, and its first
// retry after the link is lost. The retries after a loss double up to the period, so that
// a short outage is over in seconds and a long one costs a line every two minutes. A link
// lost by a failed call is built again at once first (kKivoRetryAtOnceMs), once until a
// call succeeds again.
inline constexpr std::int32_t kKivoCheckMs = 120000;
inline constexpr std::int32_t kKivoFirstRetryMs = 10000;
inline constexpr std::int32_t kKivoRetryAtOnceMs = 1;

// The codec's frame builders the service calls; tests may put a failing one in place.
struct WirepackBuilders {
  decltype(&PbToLoginReq) ToLoginReq = &PbToLoginReq;
  decltype(&PbToSubmitReq) ToSubmitReq = &PbToSubmitReq;
  decltype(&PbToActiveReq) ToActiveReq = &PbToActiveReq;
  decltype(&PbToQueryBalanceReq) ToQueryBalanceReq = &PbToQueryBalanceReq;
  decltype(&PbToDeliverAck) ToDeliverAck = &PbToDeliverAck;
};

// Where the service finds its files and writes its log.
struct ServiceSite {
  std::filesystem::path programFolder;  // setting.dat, kivodb.dat
  filelog::FileLog* log = nullptr;      // the dated and exception logs
  // "Now" as Unix seconds of local wall-clock time, for the history's time stamps, the
  // heartbeat and the timeout scan; null: DateTimeToUnixSeconds(NowLocal()). Tests move
  // it together with the service thread's manual clock.
  std::function<std::int64_t()> nowUnixSeconds;
  // The gateway's port when it is not the standard one (KIVO_GATEWAY_PORT, for test
  // stand-ins on free ports); 0: the TCP client's 9899.
  std::uint16_t gatewayPort = 0;
  WirepackBuilders codec;
  // The gateway watchdog's period while logged in (timeout scan, heartbeat). Shorter only
  // for demonstrations (RELAYCORE_GATEWAY_CHECK_MS, 1..60000).
  std::int32_t gatewayConnectedPeriodMs = 60000;
  // The reader's time-budget clock; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> tickClock;
  // Error entries of the event log; null: the platform's event log.
  svcapp::EventLogFn eventLog;
  // The running program's folder, the process's log, and the two environment overrides
  // above.
  static ServiceSite FromProcess();
};

class TKivoSMSService : public svcapp::TNtService {
 public:
  explicit TKivoSMSService(ServiceSite site = ServiceSite::FromProcess());
  ~TKivoSMSService() override;

  // ---- components (stored form)
  svcapp::TsvTimer _svConnectKivoTimer{u"_svConnectKivoTimer"};
  TIdTCPClient _IdTCPClient;
  svcapp::TsvTimer _svReadDataTimer{u"_svReadDataTimer"};
  svcapp::TsvTimer _svConnectSMSGatewayTimer{u"_svConnectSMSGatewayTimer"};
  TSQLConnection _SQLConnection;
  // The turns of what waits for the Kivo server link.
  svcapp::TsvTimer _svKivoBacklogTimer{u"_svKivoBacklogTimer"};

 private:
  // ---- fields
  std::shared_ptr<kivosdk::IKivoSAPIRootObj> _RootObj;
  std::shared_ptr<kivosdk::IKivoSAPISmsObj> _SmsObj;
  std::unique_ptr<kivosdk::TKivoSAPISmsObj> _SmsObjEventSink;
  bool _KivoConnected = false;
  bool _SMSGatewayConnected = false;
  std::vector<std::uint8_t> _LoginBuffer;
  bool _SMSGatewayLoggedIn = false;
  TLoginInfo _LoginInfo;
  std::vector<std::uint8_t> _WriteBuffer;
  TDeliverInfo _DeliverInfo;
  std::unique_ptr<std::recursive_mutex> _WriteBufferCS;
  std::unique_ptr<pipes::TPBPipeServer> _PipeServer;
  std::int32_t _LastActiveTime = 0;
  // Results and incoming SMS that wait for the Kivo server link.
  TKivoBacklog _Backlog;
  // The Kivo watchdog's retry interval after a lost link; 0 while up or never built.
  std::int32_t _KivoRetryInterval = 0;
  // The service's share of setting.dat as the file held it when last read or written.
  SettingsFile::ServiceShare _SettingsOnFile;
  // The gateway account as the file held it at start.
  std::u16string _AccountOnFile;
  // Submits written on the current gateway link and not answered yet: msgId, Unix seconds.
  std::unordered_map<std::u16string, std::int32_t> _AnswersAwaited;
  // The next Kivo check is the retry at once after a failed call; one was made since the
  // last call that succeeded.
  bool _KivoRetryAtOnce = false;
  bool _KivoRetriedAtOnce = false;

 public:
  // ---- handlers of the module
  void NtServiceCreate(svcapp::TNtService& Sender);
  void NtServiceDestroy(svcapp::TNtService& Sender);
  void NtServiceStart(svcapp::TNtService& Sender, bool& DoAction);
  void NtServiceStop(svcapp::TNtService& Sender, bool& DoAction);
  void _svConnectKivoTimerTimer(svcapp::TsvTimer& Sender);
  void _svConnectSMSGatewayTimerTimer(svcapp::TsvTimer& Sender);
  void _svReadDataTimerTimer(svcapp::TsvTimer& Sender);
  void _svKivoBacklogTimerTimer(svcapp::TsvTimer& Sender);
  void _SQLConnectionAfterConnect(TSQLConnection& Sender);

  // ---- public operations
  void Restart();
  void SendQueryBalanceReq();
  void SetLoginBuffer(const std::uint8_t* buffer, std::int32_t count);
  void SetWriteBuffer(const std::uint8_t* buffer, std::int32_t count);
  void SetLoginAckInfo(bool succ, std::int32_t phsLimit, std::int32_t normalLimit);
  void SetSubmitAck(const std::u16string& SeqId, std::int32_t errorCode,
                    const std::u16string& mobiles);
  void SetDeliverInfo(const TDeliverInfo& info);
  void SetBalance(std::int32_t balance);
  void OnPipeRequest(const std::u16string& Data);

  // Read access for the program's own checks.
  const TLoginInfo& LoginInfo() const { return _LoginInfo; }
  bool KivoConnected() const { return _KivoConnected; }
  bool SMSGatewayConnected() const { return _SMSGatewayConnected; }
  bool SMSGatewayLoggedIn() const { return _SMSGatewayLoggedIn; }
  std::int32_t LastActiveTime() const { return _LastActiveTime; }
  const TDeliverInfo& DeliverInfo() const { return _DeliverInfo; }
  const ServiceSite& Site() const { return site_; }
  std::filesystem::path SettingsPath() const;
  std::filesystem::path DatabasePath() const;

 private:
  void Log(std::u16string_view text);
  void LogException(std::u16string_view text, const std::exception& failure);
  // Unix seconds of local time, as the history and the heartbeat keep them.
  std::int32_t NowUnixSeconds() const;
  // Writes a frame built by the codec; the caller holds _WriteBufferCS.
  void WriteGatewayFrame(const std::vector<std::uint8_t>& frame);

  // History store and settings.
  void OpenStorage();
  void CloseStorage();
  void LoadSettings();
  // Writes only the keys the service changed since it last read or wrote them: a key that
  // someone else wrote meanwhile (the panel's VALID=1) is not put back to the service's value.
  void SaveSettings();

  // Kivo server link.
  void ScheduleKivoCheck(std::int32_t interval);
  void ConnectKivo();
  void DisconnectKivo();
  void GetKivoNumber();
  // A call to the server failed: the link is dropped and built again.
  void KivoLinkLost();

  // Forwarding and results.
  void SmsObjSendSmsMessage(kivosdk::TKivoSAPISmsObj& ASender, const std::u16string& szSender,
                            const std::u16string& szSmsSender, const std::u16string& szRecvMobiles,
                            const std::u16string& szMsg, const std::u16string& szCookie);
  void AddHistory(const std::u16string& sender, const std::u16string& mobiles,
                  const std::u16string& msg, const std::u16string& cookie,
                  std::u16string& msgId);
  void SetSendResult(const std::u16string& msgId, const std::u16string& mobiles,
                     std::int32_t result);
  // True when the server took the report; false when the link is down or the call failed
  // (which drops the link).
  bool ReportSendResult(const std::u16string& sender, const std::u16string& cookie,
                        const std::u16string& mobile, std::int32_t result);
  // An error entry of the event log, for failures the exception log may have no room for.
  void EventLog(const std::u16string& text);

  // Gateway link.
  void ScheduleGatewayCheck(std::int32_t interval);
  void ConnectSMSGateway();
  void DisconnectSMSGateway();
  bool ReadGatewayBytes(std::vector<std::uint8_t>& buffer, std::int32_t count,
                        bool allowTimeout);
  // Reads one frame and dispatches it. With allowTimeout: false at once when nothing has
  // arrived, and when a header begun does not complete within the read time-out.
  bool ReadGatewayFrame(bool allowTimeout);
  // A whole frame (or a header the reader will refuse) is already in the receive buffer.
  bool WholeFrameWaiting();
  std::chrono::steady_clock::time_point TickNow() const;
  void SendActiveReq();
  // The event-log line of a refused login.
  void ReportRefusedLogin();
  // A submit written, whose answer a stop waits for.
  void AwaitAnswer(const std::u16string& msgId);
  // Submits older than the 30 s the gateway has for its answer are no longer waited for.
  void ForgetTimedOutAnswers();
  // At stop, before the link closes: takes what the gateway has already sent, and waits at
  // most kStopAnswerWait on the service's clock for the answers to what was submitted.
  void ReadAnswersBeforeStop();

  // Incoming SMS, status channel, balance.
  void HandleDeliverReq(const std::uint8_t* body, std::int32_t length);
  // True when the server took the message; false when the link is down or the call failed
  // (which drops the link).
  bool SendMoToKivo(const TDeliverInfo& sms);
  void NotifyPanel(std::u16string_view text);
  void HandleQueryBalanceAck(const std::uint8_t* body, std::int32_t length);

  ServiceSite site_;
};

// The process's one service object, made by the program's main block.
extern TKivoSMSService* KivoSMSService;

}  // namespace kivo::relay
