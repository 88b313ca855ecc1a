#include "relaycore/kivobacklog.h"

#include <algorithm>
#include <utility>

#include "platform/codepage/codepage.h"

namespace kivo::relay {

namespace {

std::u16string Decimal(std::int64_t value) { return codepage::Utf8ToUtf16(std::to_string(value)); }

std::u16string Reason(const std::exception& failure) { return codepage::Utf8ToUtf16(failure.what()); }

// The request's mobiles a first answer for `answered` leaves waiting, in the request's
// order. An answer that names a mobile the request does not have, or none at all, is taken
// as the answer for the whole request, as the gateway's answers always were.
std::vector<std::u16string> LeftUnanswered(const std::vector<std::u16string>& request,
                                           const std::vector<std::u16string>& answered) {
  if (answered.empty()) return {};
  std::vector<bool> taken(request.size(), false);
  for (const auto& mobile : answered) {
    std::size_t i = 0;
    while (i < request.size() && (taken[i] || request[i] != mobile)) ++i;
    if (i == request.size()) return {};
    taken[i] = true;
  }
  std::vector<std::u16string> left;
  for (std::size_t i = 0; i < request.size(); ++i)
    if (!taken[i]) left.push_back(request[i]);
  return left;
}

}  // namespace

std::vector<std::u16string> SplitMobiles(std::u16string_view mobiles) {
  std::vector<std::u16string> pieces;
  if (mobiles.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = mobiles.find(u';', start);
    pieces.emplace_back(mobiles.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) return pieces;
    start = end + 1;
  }
}

TKivoBacklog::TKivoBacklog(Site site) : site_(std::move(site)) {}

void TKivoBacklog::Open() {
  unreported_ = CountUnreported(*site_.db);
  unreportedDoneThrough_ = 0;
  incoming_ = CountIncoming(*site_.db);
  unstored_.clear();
}

std::size_t TKivoBacklog::Close() {
  StoreUnstored();
  return unstored_.size();
}

bool TKivoBacklog::Waiting() const { return incoming_ > 0 || ResultsWaiting(); }

bool TKivoBacklog::ResultsWaiting() const {
  if (unreported_ > 0) return true;
  return std::any_of(unstored_.begin(), unstored_.end(),
                     [](const TUnstoredResult& u) { return u.reported < u.pieces; });
}

bool TKivoBacklog::AwaitsRoom(const std::u16string& msgId) const {
  return std::any_of(unstored_.begin(), unstored_.end(),
                     [&](const TUnstoredResult& u) { return u.msgId == msgId; });
}

bool TKivoBacklog::WriteResult(const std::u16string& msgId, const std::u16string& mobiles,
                               std::int32_t result, std::int32_t timex, std::size_t waitingFrom) {
  TSQLConnection& db = *site_.db;
  // The status, the result row and what waits stand or fall together: a crash or a failed
  // insert in between must leave the request waiting, where the timeout scan still finds it.
  TSQLTransaction transaction(db);
  const std::optional<TRequestRow> request = SelectRequest(db, msgId);
  SetStatusDone(db, msgId);
  if (!request) {
    transaction.Commit();
    return false;
  }
  InsertResult(db, msgId, mobiles, result, timex);
  const std::vector<std::u16string> pieces = SplitMobiles(mobiles);
  if (!request->done) {
    // The mobiles this first answer leaves out wait for theirs; the timeout scan finds them.
    for (const auto& mobile : LeftUnanswered(SplitMobiles(request->mobiles), pieces))
      InsertUnanswered(db, msgId, mobile, request->timex);
  } else {
    for (const auto& mobile : pieces) DeleteUnanswered(db, msgId, mobile);
  }
  for (std::size_t i = waitingFrom; i < pieces.size(); ++i)
    InsertUnreported(db, msgId, pieces[i], result, timex);
  transaction.Commit();
  return true;
}

void TKivoBacklog::Record(const std::u16string& msgId, const std::u16string& mobiles,
                          std::int32_t result, std::int32_t timex) {
  StoreUnstored();
  const std::vector<std::u16string> pieces = SplitMobiles(mobiles);
  // Behind the results that still wait for the link, so that each is reported in the order
  // it came; with the link down it waits too, in the history.
  const bool wait = !site_.linkUp() || ResultsWaiting();
  std::optional<TSenderCookie> request;
  try {
    if (!WriteResult(msgId, mobiles, result, timex, wait ? 0 : pieces.size())) return;
    request = SelectSenderCookie(*site_.db, msgId);
  } catch (const EDatabaseError& e) {
    // No room in the history (a full disk): the result is known, so its sender still hears
    // of it; it is written once the history takes it, and the reader goes on with the
    // acknowledgements it has read. The exception log may have no room either.
    try {
      request = SelectSenderCookie(*site_.db, msgId);
    } catch (const EDatabaseError& again) {
      site_.eventLog(u"the result of an SMS could be neither stored nor reported, msgId " + msgId +
                     u", to " + mobiles + u", result " + Decimal(result) + u": " + Reason(again));
      return;
    }
    if (!request) return;
    site_.logException(u"storing the result failed, msgId " + msgId, e);
    site_.eventLog(u"storing the result of an SMS failed, msgId " + msgId + u", to " + mobiles +
                   u", result " + Decimal(result) + u": " + Reason(e) +
                   u"; it is reported all the same and stored once the history has room");
    unstored_.push_back(TUnstoredResult{msgId, mobiles, result, timex, 0, pieces.size()});
    if (!wait) ReportUnstored(unstored_.back());
    return;
  }
  if (!request) return;
  if (wait) {
    unreported_ += static_cast<std::int64_t>(pieces.size());
    if (site_.linkUp()) site_.askTurn();
    return;
  }
  ReportPieces(msgId, pieces, *request, result, timex);
}

void TKivoBacklog::ReportPieces(const std::u16string& msgId,
                                const std::vector<std::u16string>& pieces,
                                const TSenderCookie& request, std::int32_t result,
                                std::int32_t timex) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (site_.report(request.sender, request.cookie, pieces[i], result)) continue;
    // The link went down: this mobile and the rest wait for it.
    try {
      TSQLTransaction transaction(*site_.db);
      for (std::size_t k = i; k < pieces.size(); ++k)
        InsertUnreported(*site_.db, msgId, pieces[k], result, timex);
      transaction.Commit();
      unreported_ += static_cast<std::int64_t>(pieces.size() - i);
    } catch (const EDatabaseError& e) {
      std::u16string rest;
      for (std::size_t k = i; k < pieces.size(); ++k) rest += (k > i ? u";" : u"") + pieces[k];
      site_.eventLog(u"the result of an SMS could not be kept for its report, msgId " + msgId +
                     u", to " + rest + u", result " + Decimal(result) + u": " + Reason(e));
    }
    return;
  }
}

bool TKivoBacklog::Incoming(const TDeliverInfo& sms, std::int32_t timex) {
  if (incoming_ == 0 && site_.deliver(sms)) return true;
  try {
    InsertIncoming(*site_.db, TIncomingRow{0, sms.SeqId, sms.Mobile, sms.Receiver, sms.Msg}, timex);
  } catch (const EDatabaseError& e) {
    site_.logException(u"keeping the incoming sms failed, from " + sms.Mobile, e);
    site_.eventLog(u"an incoming SMS from " + sms.Mobile + u" could be neither handed to the " +
                   u"Kivo server nor kept; it stays unacknowledged: " + Reason(e));
    return false;
  }
  ++incoming_;
  if (site_.linkUp()) site_.askTurn();
  return true;
}

void TKivoBacklog::Turn() {
  StoreUnstored();
  const auto started = site_.now();
  try {
    if (!DeliverIncoming(started) || !ReportUnreported(started)) return;
  } catch (const EDatabaseError& e) {
    site_.logException(u"reporting the waiting results failed", e);
    site_.eventLog(u"handing over what waited for the Kivo server link failed: " + Reason(e));
    return;
  }
  // Then the results the history had no room for, as far as they were not reported.
  for (auto& unstored : unstored_)
    if (!ReportUnstored(unstored)) return;
}

bool TKivoBacklog::DeliverIncoming(std::chrono::steady_clock::time_point started) {
  while (site_.linkUp() && incoming_ > 0) {
    const auto rows = SelectIncoming(*site_.db, kUnreportedChunk);
    if (rows.empty()) {
      incoming_ = 0;
      break;
    }
    for (const auto& row : rows) {
      if (site_.now() - started >= kWaitingReportBudget) {
        site_.askTurn();
        return false;
      }
      if (!site_.deliver(TDeliverInfo{row.seqId, row.mobile, row.receiver, row.msg})) return false;
      DeleteIncoming(*site_.db, row.id);
      --incoming_;
    }
  }
  return incoming_ == 0;
}

bool TKivoBacklog::ReportUnreported(std::chrono::steady_clock::time_point started) {
  while (site_.linkUp() && unreported_ > 0) {
    const auto rows = SelectUnreported(*site_.db, unreportedDoneThrough_, kUnreportedChunk);
    if (rows.empty()) {
      unreported_ = 0;
      break;
    }
    std::size_t taken = 0;
    bool spent = false;
    for (const auto& row : rows) {
      if (site_.now() - started >= kWaitingReportBudget) {
        spent = true;
        break;
      }
      if (!site_.report(row.sender, row.cookie, row.mobile, row.result)) break;
      unreportedDoneThrough_ = row.id;
      ++taken;
    }
    unreported_ = std::max<std::int64_t>(0, unreported_ - static_cast<std::int64_t>(taken));
    // Until this delete holds, the rows reported are passed over by their id.
    if (taken > 0) {
      DeleteUnreported(*site_.db, unreportedDoneThrough_);
      unreportedDoneThrough_ = 0;
    }
    if (spent) {
      site_.askTurn();  // the next turn comes once the events have had theirs
      return false;
    }
    if (taken < rows.size()) return false;  // the link went down again; the rest wait for it
  }
  return unreported_ == 0;
}

bool TKivoBacklog::ReportUnstored(TUnstoredResult& unstored) {
  if (unstored.reported >= unstored.pieces) return true;
  std::optional<TSenderCookie> request;
  try {
    request = SelectSenderCookie(*site_.db, unstored.msgId);
  } catch (const EDatabaseError&) {
    return false;  // tried again at the next turn
  }
  const auto pieces = SplitMobiles(unstored.mobiles);
  for (; request && unstored.reported < pieces.size(); ++unstored.reported)
    if (!site_.report(request->sender, request->cookie, pieces[unstored.reported],
                      unstored.result))
      return false;
  unstored.reported = unstored.pieces;
  return true;
}

void TKivoBacklog::StoreUnstored() {
  while (!unstored_.empty()) {
    const TUnstoredResult& unstored = unstored_.front();
    const auto pieces = SplitMobiles(unstored.mobiles);
    try {
      WriteResult(unstored.msgId, unstored.mobiles, unstored.result, unstored.timex,
                  unstored.reported);
    } catch (const EDatabaseError&) {
      return;  // still no room: tried again with the next result or check
    }
    site_.log(u"the result of msgId " + unstored.msgId +
              u" was stored late, the history had no room");
    unreported_ += static_cast<std::int64_t>(pieces.size() - std::min(unstored.reported, pieces.size()));
    unstored_.pop_front();
  }
}

}  // namespace kivo::relay
