/*
 * Turns each call of the SDK interfaces into one JSON request on a TCP connection and returns the
 * server's answer code. RootObj owns a Channel and an EventPoint and shares both with the SmsObj
 * it hands out, so either object keeps the connection alive. Channel::Call serializes requests
 * under callMutex_, writes a frame and sleeps on a condition variable until the reader thread
 * matches an answer by id, the deadline passes or the reader ends. Events seen by the reader are
 * converted and posted to the creating thread's queue. There they fire the EventPoint's sinks and
 * are then acknowledged on the same Channel. TKivoSAPISmsObj advises an Adapter sink that forwards
 * to its handler until detached.
 */
#include "outside/kivosdk/kivosdk.h"

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "outside/kivosdk/wire.h"
#include "platform/codepage/codepage.h"
#include "platform/msgloop/msgloop.h"

namespace kivo::kivosdk {

using kivowire::Json;
using kivo::codepage::Utf16ToUtf8;
using kivo::codepage::Utf8ToUtf16;

// Known codes get fixed text, and any other code is named by its sign alone; the code is then
// appended in hex. Example: E_FAIL gives "Unspecified error (0x80004005)", and 1 gives "Success
// (0x00000001)".
std::string HResultText(HRESULT hr) {
  const char* text = nullptr;
  switch (hr) {
    case S_OK: text = "The operation completed successfully"; break;
    case E_POINTER: text = "Invalid pointer"; break;
    case E_FAIL: text = "Unspecified error"; break;
    case E_UNEXPECTED: text = "Catastrophic failure"; break;
    case E_NOTIMPL: text = "Not implemented"; break;
    case E_INVALIDARG: text = "The parameter is incorrect"; break;
    case KIVO_E_UNREACHABLE: text = "The Kivo server cannot be reached"; break;
    case KIVO_E_TIMEOUT: text = "The Kivo server did not answer in time"; break;
    case KIVO_E_DISCONNECTED: text = "The connection to the Kivo server was lost"; break;
    case KIVO_E_PROTOCOL: text = "The Kivo server sent a malformed answer"; break;
    case KIVO_E_NOTREGISTERED: text = "The SMS application is not registered"; break;
    default: text = Failed(hr) ? "Unknown error" : "Success"; break;
  }
  // "0x" plus eight hex digits plus the terminator is 11 bytes, so 16 is enough.
  char code[16];
  // The cast to unsigned prints a negative code as its 32-bit pattern, for example 0x80040202
  // rather than a minus sign.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::string(text) + " (" + code + ")";
}

EOleException::EOleException(HRESULT hr)
    : kivo::filelog::NamedFailure("EOleException", HResultText(hr)), errorCode_(hr) {}

// Success codes other than S_OK, such as 1, pass through unchanged.
HRESULT OleCheck(HRESULT hr) {
  if (Failed(hr)) throw EOleException(hr);
  return hr;
}

namespace {

// The one TCP connection of a root object. It is made by the first call; once it is lost
// (closed by the server, timed out, malformed) the channel stays lost: every later call
// fails with KIVO_E_DISCONNECTED and nothing connects again. Only a new root does.
class Channel {
 public:
  using EventHandler = std::function<void(const Json&)>;

  Channel(std::chrono::milliseconds timeout, std::function<void()> beforeRead)
      : timeout_(timeout), beforeRead_(std::move(beforeRead)) {}
  // Taking callMutex_ makes destruction wait for a running call. Close then joins the reader,
  // which is why a blocked beforeRead hook must be released before the last owner goes.
  ~Channel() {
    std::lock_guard call(callMutex_);
    Close();
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Set once, before the first call; runs on the reader thread.
  void SetEventHandler(EventHandler onEvent) { onEvent_ = std::move(onEvent); }

  // Both setters go through callMutex_ so they cannot race a call that is connecting with the
  // current endpoint.
  HRESULT SetAddress(std::string host) {
    std::lock_guard call(callMutex_);
    return SetEndpoint(host_, std::move(host));
  }
  HRESULT SetPort(std::uint16_t port) {
    std::lock_guard call(callMutex_);
    return SetEndpoint(port_, port);
  }

  // The deadline is computed once, so the write and the wait share one time-out budget. Ids start
  // at 1 because waitingId_ of 0 means no call is waiting.
  HRESULT Call(const char* name, Json args, Json* result) {
    std::lock_guard call(callMutex_);
    if (HRESULT hr = EnsureOpen(); Failed(hr)) return hr;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    const std::uint64_t id = nextId_++;
    {
      // waitingId_ is set before the request is written, so an answer the reader gets before this
      // thread starts waiting is still kept.
      std::lock_guard state(stateMutex_);
      waitingId_ = id;
      answer_.reset();
    }
    // A failed write has already lost the channel through Lose, so its code is returned as it
    // stands.
    if (HRESULT hr = Write(Json{{"id", id}, {"call", name}, {"args", std::move(args)}}, deadline); Failed(hr))
      return hr;
    std::optional<Json> answer;
    bool broken = false;
    {
      std::unique_lock state(stateMutex_);
      // The predicate covers spurious wake-ups and an answer that arrived before the wait began.
      cv_.wait_until(state, deadline, [&] { return answer_.has_value() || broken_; });
      answer.swap(answer_);
      broken = broken_;
      // Clearing the id makes Deliver drop any later frame with the old id.
      waitingId_ = 0;
    }
    // With no answer, a finished reader means disconnected and anything else is a time-out. Both
    // end the channel, so a late answer can never be taken for the next call's.
    if (!answer) return Lose(broken ? KIVO_E_DISCONNECTED : KIVO_E_TIMEOUT);
    // A missing, non-integer or out-of-range hr is a protocol failure that also loses the channel.
    // For example, "0" as a string or 2147483648 are both refused.
    const Json& hrValue = (*answer)["hr"];
    if (!hrValue.is_number_integer() || hrValue.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        hrValue.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
      return Lose(KIVO_E_PROTOCOL);
    }
    // A missing or non-object result becomes an empty object, so TextOut reports KIVO_E_PROTOCOL
    // for the absent key instead of reading garbage.
    if (result) {
      auto it = answer->find("result");
      *result = it != answer->end() && it->is_object() ? *it : Json::object();
    }
    // The server's own code is returned as is, including failure codes, and the connection stays
    // open.
    return static_cast<HRESULT>(hrValue.get<std::int64_t>());
  }

  // Whether events that came on the connection may still be handled: the server holds
  // an event raised on a connection that is gone as undelivered.
  bool Live() {
    std::lock_guard call(callMutex_);
    // A channel that was never opened or is already lost counts as dead.
    if (state_ != State::kOpen) return false;
    {
      std::lock_guard state(stateMutex_);
      if (broken_) return false;
    }
    // The server may have closed it before the reader got round to noticing.
    pollfd p{fd_, POLLRDHUP, 0};
    // A poll error or no pending event counts as live. When events are pending, the connection is
    // dead only if hang-up or error flags are set, so unread data alone keeps it live.
    return ::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  }

  // Tells the server that event `seq` has been handled (or found no sink), which ends
  // the server's event call. Nothing when the connection is gone.
  void Acknowledge(std::uint64_t seq, bool handled) {
    std::lock_guard call(callMutex_);
    if (state_ != State::kOpen) return;
    // The write's result is not checked here, but a failed write still ends the channel through
    // Lose.
    Write(Json{{"ack", seq}, {"handled", handled}}, std::chrono::steady_clock::now() + timeout_);
  }

 private:
  enum class State { kNew, kOpen, kLost };

  // callMutex_ held. The address and port are fixed once the root has connected.
  template <class T>
  HRESULT SetEndpoint(T& field, T value) {
    // While open, setting the same value again succeeds; only a different value is refused.
    if (state_ == State::kLost) return KIVO_E_DISCONNECTED;
    if (state_ == State::kOpen && field != value) return E_UNEXPECTED;
    field = std::move(value);
    return S_OK;
  }

  // callMutex_ held. Connects a new channel; reports a lost one.
  HRESULT EnsureOpen() {
    // An open channel whose reader has ended falls through and is lost with KIVO_E_DISCONNECTED,
    // as is one already lost.
    if (state_ == State::kOpen) {
      std::lock_guard state(stateMutex_);
      if (!broken_) return S_OK;
    }
    if (state_ != State::kNew) return Lose(KIVO_E_DISCONNECTED);
    int fd = kivowire::ConnectTcp(host_, port_, std::chrono::steady_clock::now() + timeout_, nullptr);
    // State stays kNew, so the same root can connect on a later call.
    if (fd < 0) return KIVO_E_UNREACHABLE;  // never connected: the next call may try again
    Open(fd);
    return S_OK;
  }

  // callMutex_ held.
  HRESULT Write(const Json& message, kivowire::Deadline deadline) {
    // Any IoResult outside the three listed falls through to the disconnected case.
    switch (kivowire::WriteAll(fd_, kivowire::EncodeFrame(message), deadline)) {
      case kivowire::IoResult::kOk: return S_OK;
      case kivowire::IoResult::kTimeout: return Lose(KIVO_E_TIMEOUT);
      case kivowire::IoResult::kClosed: return Lose(KIVO_E_DISCONNECTED);
    }
    return Lose(KIVO_E_DISCONNECTED);
  }

  // callMutex_ held. Ends the connection for good; returns `hr`.
  HRESULT Lose(HRESULT hr) {
    // Close joins the reader before the state is marked lost, so no frame is delivered after Lose
    // returns.
    Close();
    state_ = State::kLost;
    return hr;
  }

  // callMutex_ held.
  void Open(int fd) {
    // broken_ and answer_ are reset before the reader starts, so the new thread cannot see stale
    // flags from an earlier connection.
    fd_ = fd;
    state_ = State::kOpen;
    {
      std::lock_guard state(stateMutex_);
      broken_ = false;
      answer_.reset();
    }
    // The thread gets fd by value, so it does not read fd_, which Close changes.
    reader_ = std::thread([this, fd] { ReadLoop(fd); });
  }

  // callMutex_ held.
  void Close() {
    // Shutting down first wakes the reader's poll or recv so the join returns. The descriptor is
    // closed only after the join, so its number cannot be reused while the reader still uses it.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard state(stateMutex_);
    answer_.reset();
  }

  // The loop blocks in poll, runs the test hook, then reads without blocking; EINTR and EAGAIN
  // retry. recv returning 0 means the server closed. One chunk may hold several frames or part of
  // one, and the decoder keeps the remainder. Any exception from decoding or from the event
  // handler ends the loop like a close.
  void ReadLoop(int fd) {
    kivowire::FrameDecoder decoder;
    char chunk[16384];
    try {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (beforeRead_) beforeRead_();
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        decoder.Append(chunk, static_cast<std::size_t>(n));
        Json message;
        while (decoder.Next(message)) Deliver(message);
      }
    } catch (const std::exception&) {
      // A malformed frame: the connection can no longer be trusted.
    }
    // Every way out of the loop ends here: the channel is marked broken and a waiting Call is
    // woken.
    std::lock_guard state(stateMutex_);
    broken_ = true;
    cv_.notify_all();
  }

  // Runs on the reader thread. A frame with an "event" key goes to the handler. An answer needs an
  // unsigned id equal to the waiting one, and anything else is dropped.
  void Deliver(Json& message) {
    if (message.contains("event")) {
      if (onEvent_) onEvent_(message);
      return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return;
    std::lock_guard state(stateMutex_);
    // A late answer to a call that already timed out never reaches here: the time-out
    // closes the connection.
    if (id->get<std::uint64_t>() == waitingId_ && waitingId_ != 0) {
      answer_ = std::move(message);
      cv_.notify_all();
    }
  }

  // The time-out is fixed per root and bounds both the connect and each call.
  const std::chrono::milliseconds timeout_;
  const std::function<void()> beforeRead_;
  EventHandler onEvent_;

  std::mutex callMutex_;  // one call at a time; guards the members up to reader_
  // State moves kNew to kOpen to kLost. Only a failed connect stays in kNew, and nothing leaves
  // kLost.
  State state_ = State::kNew;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 8006;
  int fd_ = -1;
  std::uint64_t nextId_ = 1;
  std::thread reader_;

  std::mutex stateMutex_;  // shared with the reader
  std::condition_variable cv_;
  // broken_ is set only by the reader as it exits and is cleared only by Open.
  bool broken_ = false;
  std::uint64_t waitingId_ = 0;
  // answer_ holds at most one answer, for the call whose id is in waitingId_.
  std::optional<Json> answer_;
};

// The sinks of one root's SMS object; fired on the creating thread only.
class EventPoint {
 public:
  // Cookies start at 1 and increase per EventPoint, so a cookie removed earlier is not handed out
  // again by the counter.
  std::uint32_t Add(std::shared_ptr<IKivoSAPISmsObjEvents> sink) {
    std::lock_guard lock(mutex_);
    std::uint32_t cookie = next_++;
    sinks_.emplace(cookie, std::move(sink));
    return cookie;
  }
  // An unknown or already-removed cookie gives false, which Unadvise reports as E_INVALIDARG.
  bool Remove(std::uint32_t cookie) {
    std::lock_guard lock(mutex_);
    return sinks_.erase(cookie) > 0;
  }
  // Calls every attached sink; false when none was attached.
  bool FireSendSmsMessage(const std::u16string& sender, const std::u16string& smsSender,
                          const std::u16string& mobiles, const std::u16string& msg,
                          const std::u16string& cookie) {
    // The cookies are snapshotted and each sink is looked up again under the lock. Sinks are
    // called without the lock, so a handler may Advise or Unadvise without deadlocking.
    std::vector<std::uint32_t> cookies;
    bool fired = false;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : sinks_) cookies.push_back(entry.first);
    }
    for (std::uint32_t c : cookies) {
      std::shared_ptr<IKivoSAPISmsObjEvents> sink;
      {
        // A handler may have detached a later sink meanwhile.
        std::lock_guard lock(mutex_);
        auto it = sinks_.find(c);
        if (it == sinks_.end()) continue;
        sink = it->second;
      }
      // fired becomes true only when at least one sink was still attached when its turn came.
      fired = true;
      sink->OnSendSmsMessage(sender, smsSender, mobiles, msg, cookie);
    }
    return fired;
  }

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<IKivoSAPISmsObjEvents>> sinks_;
};

// A missing or non-string key gives an empty text. For example, args {"szMsg":"only text"} yield
// empty strings for the other four fields.
std::u16string Text(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return Utf8ToUtf16(it->get_ref<const std::string&>());
}

// An out text from a call's result; KIVO_E_PROTOCOL when it is missing.
HRESULT TextOut(HRESULT hr, const Json& result, const char* key, std::u16string* out) {
  // A failed call's code passes through without touching `out`.
  if (Failed(hr)) return hr;
  auto it = result.find(key);
  if (it == result.end() || !it->is_string()) return KIVO_E_PROTOCOL;
  *out = Utf8ToUtf16(it->get_ref<const std::string&>());
  return hr;
}

// Each setter and action is exactly one server call. Holding the Channel keeps the connection
// usable after the root is released.
class SmsObj final : public IKivoSAPISmsObj {
 public:
  SmsObj(std::shared_ptr<Channel> channel, std::shared_ptr<EventPoint> events)
      : channel_(std::move(channel)), events_(std::move(events)) {}

  HRESULT AppGUID(const std::u16string& value) override { return SetText("AppGUID", value); }
  HRESULT AppName(const std::u16string& value) override { return SetText("AppName", value); }
  HRESULT AppPriority(std::int32_t value) override { return SetNumber("AppPriority", value); }
  HRESULT AppAction(std::int32_t value) override { return SetNumber("AppAction", value); }
  HRESULT SmsWordLimit(std::int32_t value) override { return SetNumber("SmsWordLimit", value); }

  HRESULT RegisterApp() override { return channel_->Call("RegisterApp", Json::object(), nullptr); }
  HRESULT UnRegisterApp() override { return channel_->Call("UnRegisterApp", Json::object(), nullptr); }
  HRESULT StartApp(const std::u16string& pPwd, std::int32_t nThdCount) override {
    return channel_->Call("StartApp", Json{{"pPwd", Utf16ToUtf8(pPwd)}, {"nThdCount", nThdCount}},
                          nullptr);
  }
  HRESULT StopApp() override { return channel_->Call("StopApp", Json::object(), nullptr); }
  HRESULT SendMoSmsMessage(const std::u16string& szMobile, const std::u16string& szReceiver,
                           const std::u16string& szMsg, const std::u16string& szRecvID) override {
    return channel_->Call("SendMoSmsMessage",
                          Json{{"szMobile", Utf16ToUtf8(szMobile)},
                               {"szReceiver", Utf16ToUtf8(szReceiver)},
                               {"szMsg", Utf16ToUtf8(szMsg)},
                               {"szRecvID", Utf16ToUtf8(szRecvID)}},
                          nullptr);
  }
  HRESULT ReSendSmsMessage(const std::u16string& szSmsSender, const std::u16string& szCookie,
                           const std::u16string& szXmlResult) override {
    return channel_->Call("ReSendSmsMessage",
                          Json{{"szSmsSender", Utf16ToUtf8(szSmsSender)},
                               {"szCookie", Utf16ToUtf8(szCookie)},
                               {"szXmlResult", Utf16ToUtf8(szXmlResult)}},
                          nullptr);
  }

  // Both the sink and the cookie pointer must be given; a null either way is E_POINTER.
  HRESULT Advise(const std::shared_ptr<IKivoSAPISmsObjEvents>& sink, std::uint32_t* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = events_->Add(sink);
    return S_OK;
  }
  HRESULT Unadvise(std::uint32_t cookie) override {
    return events_->Remove(cookie) ? S_OK : E_INVALIDARG;
  }

 private:
  // Setters send the new value as {"value": ...} under the property's name as the call name.
  HRESULT SetText(const char* name, const std::u16string& value) {
    return channel_->Call(name, Json{{"value", Utf16ToUtf8(value)}}, nullptr);
  }
  HRESULT SetNumber(const char* name, std::int32_t value) {
    return channel_->Call(name, Json{{"value", value}}, nullptr);
  }

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<EventPoint> events_;
};

class RootObj final : public IKivoSAPIRootObj {
 public:
  RootObj(std::chrono::milliseconds timeout, std::function<void()> beforeRead)
      : events_(std::make_shared<EventPoint>()),
        channel_(std::make_shared<Channel>(timeout, std::move(beforeRead))) {
    // The creating thread's queue is captured here, which is why events run on the thread that
    // called Create.
    auto queue = kivo::msgloop::MessageQueue::ForCurrentThread();
    // Weak pointers keep queued tasks from prolonging the objects and avoid a cycle from Channel
    // through its handler back to Channel.
    std::weak_ptr<EventPoint> events = events_;
    std::weak_ptr<Channel> channel = channel_;
    // Runs on the network thread: it only converts and posts.
    channel_->SetEventHandler([queue, events, channel](const Json& message) {
      // Other event names are ignored and never acknowledged.
      if (message["event"] != "OnSendSmsMessage") return;
      // A static empty object keeps the `args` reference valid when the message has none.
      static const Json kNoArgs = Json::object();
      auto it = message.find("args");
      const Json& args = it != message.end() && it->is_object() ? *it : kNoArgs;
      auto seqIt = message.find("seq");
      std::optional<std::uint64_t> seq;
      // Without an unsigned seq the event is still handled, but no acknowledgement is sent.
      if (seqIt != message.end() && seqIt->is_number_unsigned()) seq = seqIt->get<std::uint64_t>();
      // The texts are converted on the network thread, so the posted task owns plain copies and
      // never touches `message`.
      queue->PostTask([events, channel, seq, sender = Text(args, "szSender"), smsSender = Text(args, "szSmsSender"),
                       mobiles = Text(args, "szRecvMobiles"), msg = Text(args, "szMsg"),
                       cookie = Text(args, "szCookie")] {
        // Held until the acknowledgement is out, even when the handler releases the objects.
        auto link = channel.lock();
        // An event of a lost connection is not handled: its server call has failed already.
        if (!link || !link->Live()) return;
        // Its destructor sends the acknowledgement on every exit from the task, including an
        // exception from the handler, in which case handled stays true.
        struct Acknowledgement {
          Channel& link;
          std::optional<std::uint64_t> seq;
          bool handled = true;  // also when the handler ends in a failure: it has returned
          ~Acknowledgement() {
            if (seq) link.Acknowledge(*seq, handled);
          }
        } done{*link, seq};
        auto point = events.lock();
        // handled is false when the EventPoint is gone or no sink was attached, which the server
        // records as undelivered.
        done.handled = point && point->FireSendSmsMessage(sender, smsSender, mobiles, msg, cookie);
      });
    });
  }

  HRESULT SetServerAddress(const std::u16string& address) override {
    // An empty address is refused here and never reaches the channel.
    if (address.empty()) return E_INVALIDARG;
    return channel_->SetAddress(Utf16ToUtf8(address));
  }
  HRESULT SetServerPort(std::uint16_t port) override { return channel_->SetPort(port); }
  HRESULT GetServerVersion(std::u16string* version) override {
    if (!version) return E_POINTER;
    Json result;
    return TextOut(channel_->Call("GetServerVersion", Json::object(), &result), result, "version", version);
  }
  HRESULT GetEnterpriseInfo(std::u16string* xml) override {
    if (!xml) return E_POINTER;
    Json result;
    return TextOut(channel_->Call("GetEnterpriseInfo", Json::object(), &result), result, "xml", xml);
  }
  HRESULT GetSmsObj(std::shared_ptr<IKivoSAPISmsObj>* smsObj) override {
    if (!smsObj) return E_POINTER;
    // Obtaining the object is itself a server call. On failure the caller's pointer is cleared, so
    // it never keeps an older object.
    HRESULT hr = channel_->Call("GetSmsObj", Json::object(), nullptr);
    if (Failed(hr)) {
      smsObj->reset();
      return hr;
    }
    // The weak cache returns the same SmsObj while anyone holds it; after all holders release it,
    // the next call makes a fresh one.
    std::lock_guard lock(mutex_);
    auto held = smsObj_.lock();
    if (!held) {
      held = std::make_shared<SmsObj>(channel_, events_);
      smsObj_ = held;
    }
    *smsObj = held;
    return hr;
  }

 private:
  std::shared_ptr<EventPoint> events_;
  std::shared_ptr<Channel> channel_;
  std::mutex mutex_;
  std::weak_ptr<SmsObj> smsObj_;
};

// Only a whole decimal from 1 to 3,600,000 is taken. "250" gives 250 ms, while "250ms", "0", "" or
// an unset variable fall back to the default.
std::chrono::milliseconds TimeoutFromEnvironment() {
  const char* text = std::getenv("KIVO_SDK_TIMEOUT_MS");
  if (text && *text) {
    char* end = nullptr;
    long long ms = std::strtoll(text, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= 3'600'000) return std::chrono::milliseconds(ms);
  }
  return CoKivoSAPIRootObj::kDefaultCallTimeout;
}

}  // namespace

std::shared_ptr<IKivoSAPIRootObj> CoKivoSAPIRootObj::Create() {
  return Create(TimeoutFromEnvironment());
}

std::shared_ptr<IKivoSAPIRootObj> CoKivoSAPIRootObj::Create(std::chrono::milliseconds callTimeout) {
  return Create(callTimeout, nullptr);
}

std::shared_ptr<IKivoSAPIRootObj> CoKivoSAPIRootObj::Create(std::chrono::milliseconds callTimeout,
                                                            std::function<void()> beforeEachRead) {
  // A zero or negative time-out falls back to kDefaultCallTimeout.
  if (callTimeout.count() <= 0) callTimeout = kDefaultCallTimeout;
  return std::make_shared<RootObj>(callTimeout, std::move(beforeEachRead));
}

// The sink object handed to the connection point; the wrapper clears `owner` when it
// detaches, so an event already queued finds nobody to call.
class TKivoSAPISmsObj::Adapter final : public IKivoSAPISmsObjEvents {
 public:
  // Holds a raw pointer to its wrapper; Detach clears it before the wrapper can go away.
  explicit Adapter(TKivoSAPISmsObj* owner) : owner_(owner) {}
  void Detach() { owner_ = nullptr; }
  void OnSendSmsMessage(const std::u16string& szSender, const std::u16string& szSmsSender,
                        const std::u16string& szRecvMobiles, const std::u16string& szMsg,
                        const std::u16string& szCookie) override {
    if (!owner_) return;
    // A copy: the handler may free the wrapper and with it the stored handler.
    TSendSmsMessageEvent handler = owner_->OnSendSmsMessage;
    if (handler) handler(*owner_, szSender, szSmsSender, szRecvMobiles, szMsg, szCookie);
  }

 private:
  TKivoSAPISmsObj* owner_;
};

TKivoSAPISmsObj::TKivoSAPISmsObj() = default;

TKivoSAPISmsObj::~TKivoSAPISmsObj() { Disconnect(); }

// The old attachment is dropped first. The new adapter is stored only after Advise succeeds, so a
// failed Advise leaves the wrapper disconnected.
HRESULT TKivoSAPISmsObj::ConnectTo(const std::shared_ptr<IKivoSAPISmsObj>& smsObj) {
  if (!smsObj) return E_POINTER;
  Disconnect();
  auto adapter = std::make_shared<Adapter>(this);
  std::uint32_t cookie = 0;
  HRESULT hr = smsObj->Advise(adapter, &cookie);
  if (Failed(hr)) return hr;
  adapter_ = std::move(adapter);
  connectedTo_ = smsObj;
  cookie_ = cookie;
  return S_OK;
}

// Detach comes before Unadvise, so even if Unadvise fails or a firing loop already holds the sink,
// no further event reaches this wrapper. Unadvise's code is returned, but the wrapper is cleared
// either way.
HRESULT TKivoSAPISmsObj::Disconnect() {
  if (!connectedTo_) return S_OK;
  adapter_->Detach();
  HRESULT hr = connectedTo_->Unadvise(cookie_);
  connectedTo_.reset();
  adapter_.reset();
  cookie_ = 0;
  return hr;
}

}  // namespace kivo::kivosdk
