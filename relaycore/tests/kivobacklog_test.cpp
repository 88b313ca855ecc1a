// What waits for the Kivo server link, on its own: a history file of the test's, a server
// that takes what it is handed while its link is up, and a turn clock the test moves.
#include "relaycore/kivobacklog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/testing/short_temp.h"

namespace kivo::relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string U8(std::u16string_view text) { return codepage::Utf16ToUtf8(text); }

class KivoBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::MakeShortTempDir("relay-backlog-");
    ASSERT_FALSE(dir.empty());
    connection.Database = dir / "kivodb.dat";
    connection.AfterConnect = [](TSQLConnection& c) { RunSetupStatements(c); };
    connection.Open();
    Reopen();
  }
  void TearDown() override {
    backlog.reset();
    connection.Close();
    fs::remove_all(dir);
  }

  // A new backlog on the same history, as the next run of the service makes it.
  void Reopen() {
    TKivoBacklog::Site site;
    site.db = &connection;
    site.report = [this](const std::u16string& sender, const std::u16string& cookie,
                         const std::u16string& mobile, std::int32_t result) {
      return Take(U8(sender) + "/" + U8(cookie) + " " + U8(mobile) + "=" + std::to_string(result));
    };
    site.deliver = [this](const TDeliverInfo& sms) { return Take(U8(sms.SeqId) + " " + U8(sms.Msg)); };
    site.linkUp = [this] { return up; };
    site.log = [](std::u16string_view) {};
    site.logException = [](std::u16string_view, const std::exception&) {};
    site.eventLog = [this](const std::u16string& text) { events.push_back(U8(text)); };
    site.now = [this] { return turnClock += lookCost; };
    site.askTurn = [this] { ++turnsAsked; };
    backlog = std::make_unique<TKivoBacklog>(std::move(site));
    backlog->Open();
  }

  // The server takes what comes while the link is up and `room` lasts; a failed call
  // drops the link, as the service's calls do.
  bool Take(const std::string& what) {
    if (!up) return false;
    if (room == 0) {
      up = false;
      return false;
    }
    if (room > 0) --room;
    taken.push_back(what);
    return true;
  }

  void Request(const char* msgId, const char* mobiles, const char* cookie) {
    InsertHistory(connection, codepage::Utf8ToUtf16(msgId), u"zhang", codepage::Utf8ToUtf16(mobiles),
                  u"hi", codepage::Utf8ToUtf16(cookie), 1000);
  }
  void Result(const char* msgId, const char* mobiles, std::int32_t result) {
    backlog->Record(codepage::Utf8ToUtf16(msgId), codepage::Utf8ToUtf16(mobiles), result, 1001);
  }
  std::string Scalar(const std::string& query) {
    const auto rows = connection.Query(query);
    return rows.empty() || rows[0].empty() ? "<none>" : U8(rows[0][0]);
  }

  fs::path dir;
  TSQLConnection connection;
  std::unique_ptr<TKivoBacklog> backlog;
  bool up = true;
  int room = -1;  // calls the server takes before it fails; -1: all
  std::vector<std::string> taken;
  std::vector<std::string> events;
  std::chrono::steady_clock::time_point turnClock;
  std::chrono::milliseconds lookCost{0};
  int turnsAsked = 0;
};

// Results that come while the link is down wait in the history: the turn once it is back
// reports each once, in order; a link lost in the middle keeps the rest for the next turn;
// a later run reports nothing again.
TEST_F(KivoBacklogTest, ResultsGoOnceInTheOrderTheyCameAlsoAcrossALossAndARestart) {
  Request("{A}", "m1;m2", "c1");
  Request("{B}", "m3", "c2");
  Request("{C}", "m4", "c3");
  up = false;
  Result("{A}", "m1;m2", 0);
  Result("{B}", "m3", 2);
  Reopen();  // the service stopped and started again
  Result("{C}", "m4", 0);
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(backlog->Waiting());

  up = true;
  room = 2;
  backlog->Turn();
  EXPECT_FALSE(up);
  up = true;
  room = -1;
  backlog->Turn();
  backlog->Turn();
  Reopen();
  backlog->Turn();
  EXPECT_EQ(taken, (std::vector<std::string>{"zhang/c1 m1=0", "zhang/c1 m2=0", "zhang/c2 m3=2",
                                             "zhang/c3 m4=0"}));
  EXPECT_FALSE(backlog->Waiting());
  EXPECT_EQ(Scalar("select count(*) from t_unreported"), "0");
  EXPECT_EQ(Scalar("select group_concat(mobiles || '=' || result, ',') from t_result"),
            "m1;m2=0,m3=2,m4=0");
}

// With the link up, a new result is reported at once unless others wait: then it goes
// behind them, in a turn the backlog asks for.
TEST_F(KivoBacklogTest, ANewResultGoesBehindTheWaitingOnes) {
  Request("{A}", "m1", "c1");
  Request("{B}", "m2", "c2");
  Request("{C}", "m3", "c3");
  Result("{A}", "m1", 0);
  EXPECT_EQ(taken, std::vector<std::string>{"zhang/c1 m1=0"});
  up = false;
  Result("{B}", "m2", 0);
  up = true;
  Result("{C}", "m3", 0);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(turnsAsked, 1);
  backlog->Turn();
  EXPECT_EQ(taken, (std::vector<std::string>{"zhang/c1 m1=0", "zhang/c2 m2=0", "zhang/c3 m3=0"}));
}

// A turn keeps the thread at most for its budget, then asks for the next turn.
TEST_F(KivoBacklogTest, ATurnEndsWithItsBudgetAndAsksForTheNext) {
  Request("{A}", "m1;m2;m3;m4;m5", "c1");
  up = false;
  Result("{A}", "m1;m2;m3;m4;m5", 0);
  up = true;
  lookCost = kWaitingReportBudget * 2 / 5;  // two reports a turn
  std::vector<std::size_t> perTurn;
  for (int turn = 0; turn < 4; ++turn) {
    const std::size_t before = taken.size();
    backlog->Turn();
    perTurn.push_back(taken.size() - before);
  }
  EXPECT_EQ(perTurn, (std::vector<std::size_t>{2, 2, 1, 0}));
  EXPECT_EQ(turnsAsked, 2);
  EXPECT_FALSE(backlog->Waiting());
}

// Incoming SMS the server cannot take are kept: each goes once, in order, also after a
// restart; one that comes while others wait goes behind them.
TEST_F(KivoBacklogTest, IncomingSmsWaitInOrderAndGoOnce) {
  up = false;
  EXPECT_TRUE(backlog->Incoming(TDeliverInfo{u"D1", u"139", u"8001", u"one"}, 1000));
  Reopen();
  EXPECT_TRUE(backlog->Incoming(TDeliverInfo{u"D2", u"139", u"8001", u"two"}, 1001));
  up = true;
  EXPECT_TRUE(backlog->Incoming(TDeliverInfo{u"D3", u"139", u"8001", u"three"}, 1002));
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(turnsAsked, 1);
  backlog->Turn();
  Reopen();
  backlog->Turn();
  EXPECT_TRUE(backlog->Incoming(TDeliverInfo{u"D4", u"139", u"8001", u"four"}, 1003));
  EXPECT_EQ(taken, (std::vector<std::string>{"D1 one", "D2 two", "D3 three", "D4 four"}));
  EXPECT_EQ(Scalar("select count(*) from t_incoming"), "0");
}

TEST_F(KivoBacklogTest, AnIncomingSmsTheHistoryCannotKeepIsRefused) {
  connection.Execute("create trigger disk_full before insert on t_incoming "
                     "begin select raise(abort, 'database or disk is full'); end;");
  up = false;
  EXPECT_FALSE(backlog->Incoming(TDeliverInfo{u"D1", u"139", u"8001", u"one"}, 1000));
  EXPECT_FALSE(backlog->Waiting());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("database or disk is full"), std::string::npos) << events[0];
}

// The mobiles a request's first answer leaves out wait for theirs; an answer that names a
// mobile the request does not have, or none, answers the whole request as before.
struct FirstAnswerCase {
  const char* name;
  const char* request;
  const char* answer;
  const char* unanswered;  // t_unanswered, in order, ";"-joined
};

class FirstAnswerTest : public KivoBacklogTest,
                        public ::testing::WithParamInterface<FirstAnswerCase> {};

TEST_P(FirstAnswerTest, LeavesTheOtherMobilesUnanswered) {
  const FirstAnswerCase& c = GetParam();
  Request("{A}", c.request, "c1");
  Result("{A}", c.answer, 0);
  EXPECT_EQ(Scalar("select ifnull(group_concat(mobile, ';'), '') from (select mobile from "
                   "t_unanswered order by id)"),
            c.unanswered);
  EXPECT_EQ(Scalar("select status from t_history"), "1");
  // The answers for the rest clear them.
  if (*c.unanswered != '\0') Result("{A}", c.unanswered, 4);
  EXPECT_EQ(Scalar("select count(*) from t_unanswered"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirstAnswerTest,
    ::testing::Values(FirstAnswerCase{"Whole", "m1;m2", "m1;m2", ""},
                      FirstAnswerCase{"WholeInAnotherOrder", "m1;m2", "m2;m1", ""},
                      FirstAnswerCase{"FirstOfTwo", "m1;m2", "m1", "m2"},
                      FirstAnswerCase{"OuterOfThree", "m1;m2;m3", "m1;m3", "m2"},
                      FirstAnswerCase{"OneOfARepeatedMobile", "m1;m2;m1", "m1", "m2;m1"},
                      FirstAnswerCase{"AMobileTheRequestHasNot", "m1;m2", "m9", ""},
                      FirstAnswerCase{"NoMobiles", "m1;m2", "", ""}),
    [](const ::testing::TestParamInfo<FirstAnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::relay
