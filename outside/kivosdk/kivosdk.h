#pragma once
// Client of the Kivo server's SDK: the root object, the SMS application object, its
// outgoing-SMS event and the event sink wrapper.
//
// Every call answers an HRESULT. Except SetServerAddress and SetServerPort, each call is
// a synchronous request to the server over the one TCP connection of its root object
// (see PROTOCOL.md), bounded by the root's call time-out; calls on one root are made one
// at a time. The connection is made by the first call (a failed connect may be tried
// again). Like the proxies of an out-of-process server, the root and every object obtained
// from it live and die with that connection: once it is lost (closed by the server, a
// time-out, a malformed answer) every later call of any of them fails with
// KIVO_E_DISCONNECTED, and nothing reconnects; a new root makes a new connection. A code
// the server answers leaves the connection open.
// Events are posted to the message queue of the thread that created the root object and
// run there when that thread pumps its queue, never on a network thread. The server's
// event call ends when the sinks have returned; an event still queued when the connection
// is lost is dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/filelog/filelog.h"

namespace kivo::kivosdk {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// Our own codes (interface facility).
inline constexpr HRESULT KIVO_E_UNREACHABLE = static_cast<HRESULT>(0x80040201u);   // connect failed
inline constexpr HRESULT KIVO_E_TIMEOUT = static_cast<HRESULT>(0x80040202u);       // no answer in time
inline constexpr HRESULT KIVO_E_DISCONNECTED = static_cast<HRESULT>(0x80040203u);  // connection lost
inline constexpr HRESULT KIVO_E_PROTOCOL = static_cast<HRESULT>(0x80040204u);      // malformed answer
inline constexpr HRESULT KIVO_E_NOTREGISTERED = static_cast<HRESULT>(0x80040205u); // StartApp before RegisterApp

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// "Unspecified error (0x80004005)" and the like.
std::string HResultText(HRESULT hr);

// The COM failure of a call: class name "EOleException", message HResultText(hr).
class EOleException : public kivo::filelog::NamedFailure {
 public:
  explicit EOleException(HRESULT hr);
  HRESULT ErrorCode() const { return errorCode_; }

 private:
  HRESULT errorCode_;
};

// Throws EOleException when `hr` is a failure; returns it otherwise.
HRESULT OleCheck(HRESULT hr);

// Events of the SMS application object.
class IKivoSAPISmsObjEvents {
 public:
  virtual ~IKivoSAPISmsObjEvents() = default;
  // dispid 1: a user sends an SMS; results come back later through ReSendSmsMessage.
  virtual void OnSendSmsMessage(const std::u16string& szSender, const std::u16string& szSmsSender,
                                const std::u16string& szRecvMobiles, const std::u16string& szMsg,
                                const std::u16string& szCookie) = 0;
};

class IKivoSAPISmsObj {
 public:
  virtual ~IKivoSAPISmsObj() = default;

  // Application identity, sent to the server.
  virtual HRESULT AppGUID(const std::u16string& value) = 0;
  virtual HRESULT AppName(const std::u16string& value) = 0;
  virtual HRESULT AppPriority(std::int32_t value) = 0;
  virtual HRESULT AppAction(std::int32_t value) = 0;
  virtual HRESULT SmsWordLimit(std::int32_t value) = 0;

  virtual HRESULT RegisterApp() = 0;
  virtual HRESULT UnRegisterApp() = 0;
  // Events begin: the server raises OnSendSmsMessage on this connection.
  virtual HRESULT StartApp(const std::u16string& pPwd, std::int32_t nThdCount) = 0;
  virtual HRESULT StopApp() = 0;
  // An incoming SMS handed to the server.
  virtual HRESULT SendMoSmsMessage(const std::u16string& szMobile, const std::u16string& szReceiver,
                                   const std::u16string& szMsg, const std::u16string& szRecvID) = 0;
  // One mobile's result of an outgoing SMS.
  virtual HRESULT ReSendSmsMessage(const std::u16string& szSmsSender, const std::u16string& szCookie,
                                   const std::u16string& szXmlResult) = 0;

  // Connection point of IKivoSAPISmsObjEvents. The object holds the sink until Unadvise.
  virtual HRESULT Advise(const std::shared_ptr<IKivoSAPISmsObjEvents>& sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
};

class IKivoSAPIRootObj {
 public:
  virtual ~IKivoSAPIRootObj() = default;

  // The server the root connects to, set before its first call. Defaults: "127.0.0.1",
  // 8006. Once connected a different value is refused (E_UNEXPECTED); once the connection
  // is lost, KIVO_E_DISCONNECTED.
  virtual HRESULT SetServerAddress(const std::u16string& address) = 0;
  virtual HRESULT SetServerPort(std::uint16_t port) = 0;
  // Success means the server is reachable.
  virtual HRESULT GetServerVersion(std::u16string* version) = 0;
  // XML whose document element carries the attributes EnterpriseNumber and
  // EnterpriseShortName (either may be missing).
  virtual HRESULT GetEnterpriseInfo(std::u16string* xml) = 0;
  // The root's one SMS application object (the same one while it is held).
  virtual HRESULT GetSmsObj(std::shared_ptr<IKivoSAPISmsObj>* smsObj) = 0;
};

class CoKivoSAPIRootObj {
 public:
  static constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};

  // A root object whose events go to the calling thread's message queue (made when the
  // thread has none). The call time-out is KIVO_SDK_TIMEOUT_MS from the environment,
  // else kDefaultCallTimeout.
  static std::shared_ptr<IKivoSAPIRootObj> Create();
  static std::shared_ptr<IKivoSAPIRootObj> Create(std::chrono::milliseconds callTimeout);
  // For tests: `beforeEachRead` runs on the connection's network thread each time it
  // wakes to read (data or the server's close), before it takes anything in; a test
  // that blocks in it holds back what the client learns from the wire. The root must not
  // be released while it blocks.
  static std::shared_ptr<IKivoSAPIRootObj> Create(std::chrono::milliseconds callTimeout,
                                                  std::function<void()> beforeEachRead);
};

// Sink wrapper: attaches an OnSendSmsMessage handler to an SMS object. Use it on the
// thread that created the objects; the handler runs there.
class TKivoSAPISmsObj {
 public:
  using TSendSmsMessageEvent = std::function<void(
      TKivoSAPISmsObj& sender, const std::u16string& szSender, const std::u16string& szSmsSender,
      const std::u16string& szRecvMobiles, const std::u16string& szMsg,
      const std::u16string& szCookie)>;

  TKivoSAPISmsObj();
  ~TKivoSAPISmsObj();  // disconnects
  TKivoSAPISmsObj(const TKivoSAPISmsObj&) = delete;
  TKivoSAPISmsObj& operator=(const TKivoSAPISmsObj&) = delete;

  TSendSmsMessageEvent OnSendSmsMessage;

  // Attaches to `smsObj` (detaching from an earlier one first) and holds it until
  // Disconnect. E_POINTER for none.
  HRESULT ConnectTo(const std::shared_ptr<IKivoSAPISmsObj>& smsObj);
  // Detaches; S_OK also when not attached.
  HRESULT Disconnect();
  bool Connected() const { return static_cast<bool>(connectedTo_); }

 private:
  class Adapter;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<IKivoSAPISmsObj> connectedTo_;
  std::uint32_t cookie_ = 0;
};

}  // namespace kivo::kivosdk
