#pragma once
// What waits for the Kivo server: SMS results and incoming SMS the server could not take
// when they came. They are kept in the history and handed over once the link takes them,
// each once, in the order they came, also across a restart. Results the history had no
// room for are reported all the same and written once it has room.
//
// Service thread only. The service records every result here and gives the backlog its
// turns; the backlog reaches the server, the log and the clock through its site.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relaycore/history.h"

namespace kivo::relay {

// How many waiting results one read of the unreported ones takes; a stop in the middle of
// reporting them may report at most these again at the next run.
inline constexpr std::int32_t kUnreportedChunk = 32;

// How long one turn of handing over what waits may keep the service thread. The next
// turn comes from a timer, which goes ahead of the events once they have kept it waiting
// for a whole period: a backlog after an outage gets its share of the thread however many
// events are queued, and the reader and the watchdogs still run in between.
inline constexpr std::chrono::milliseconds kWaitingReportBudget{100};
inline constexpr std::uint32_t kWaitingReportPeriodMs = 20;

// The pieces between ";" separators, empty ones kept; an empty text has none.
std::vector<std::u16string> SplitMobiles(std::u16string_view mobiles);

// An incoming SMS from the gateway.
struct TDeliverInfo {
  std::u16string SeqId;
  std::u16string Mobile;
  std::u16string Receiver;
  std::u16string Msg;
};

class TKivoBacklog {
 public:
  struct Site {
    TSQLConnection* db = nullptr;
    // One mobile's result to the server; false when the link did not take it.
    std::function<bool(const std::u16string& sender, const std::u16string& cookie,
                       const std::u16string& mobile, std::int32_t result)>
        report;
    // One incoming SMS to the server; false when the link did not take it.
    std::function<bool(const TDeliverInfo& sms)> deliver;
    std::function<bool()> linkUp;
    std::function<void(std::u16string_view)> log;
    std::function<void(std::u16string_view, const std::exception&)> logException;
    // Failures the exception log may have no room for.
    std::function<void(const std::u16string&)> eventLog;
    // The clock of a turn's budget.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Asks for another turn soon.
    std::function<void()> askTurn;
  };

  explicit TKivoBacklog(Site site);

  // Once the history is open: what an earlier run left waiting.
  void Open();
  // Before the history closes: writes what it can of the unstored results; returns how
  // many it could not.
  std::size_t Close();

  // A result of request msgId for the given mobiles: recorded in the history, then
  // reported, unless the link is down or others wait, in which case it waits behind them.
  void Record(const std::u16string& msgId, const std::u16string& mobiles, std::int32_t result,
              std::int32_t timex);
  // An incoming SMS: handed over now when the link takes it and none waits before it,
  // else kept behind those waiting. False when it could be neither, so that it stays
  // unacknowledged and the gateway sends it again.
  bool Incoming(const TDeliverInfo& sms, std::int32_t timex);

  // One turn: hands over what waits, oldest first, while the link takes it and the budget
  // lasts; asks for the next turn while more is left.
  void Turn();
  bool Waiting() const;

  // Writes the results the history had no room for, oldest first, as far as it takes them.
  void StoreUnstored();
  // The result of this request is known but not yet stored (the timeout scan passes it).
  bool AwaitsRoom(const std::u16string& msgId) const;

 private:
  // A result the history had no room for: reported all the same (its first `reported`
  // mobiles so far), and written once the history takes it.
  struct TUnstoredResult {
    std::u16string msgId;
    std::u16string mobiles;
    std::int32_t result = 0;
    std::int32_t timex = 0;
    std::size_t reported = 0;
    std::size_t pieces = 0;
  };

  // The result's rows; false when the request is unknown. `from` of its mobiles wait.
  bool WriteResult(const std::u16string& msgId, const std::u16string& mobiles,
                   std::int32_t result, std::int32_t timex, std::size_t waitingFrom);
  bool ResultsWaiting() const;
  // Reports each mobile's result; from the first one not taken on, they wait.
  void ReportPieces(const std::u16string& msgId, const std::vector<std::u16string>& pieces,
                    const TSenderCookie& request, std::int32_t result, std::int32_t timex);
  bool ReportUnstored(TUnstoredResult& unstored);
  // Each returns false when the link stopped taking them or the budget is spent.
  bool DeliverIncoming(std::chrono::steady_clock::time_point started);
  bool ReportUnreported(std::chrono::steady_clock::time_point started);

  Site site_;
  std::deque<TUnstoredResult> unstored_;
  // Rows of t_unreported not yet reported, and the last row reported but not yet deleted.
  std::int64_t unreported_ = 0;
  std::int64_t unreportedDoneThrough_ = 0;
  std::int64_t incoming_ = 0;  // rows of t_incoming
};

}  // namespace kivo::relay
