/*
 * Tests the library only through its two exports, on a HostTest that loads it anew for each test.
 * The decision table seeds company rows (department 0), department rows, user rows and history,
 * then requires CanSend and KivoDbHelper::CheckQuota to agree. Further groups cover the rows a
 * recount leaves behind, how an account name becomes a user id, what RecordSms stores, and the
 * object's and library's lifetime. FailingNew makes allocation fail inside the library, to show
 * that no exception crosses the boundary.
 */
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotaguard/tests/failing_new.h"
#include "quotaguard/tests/host.h"

namespace fs = std::filesystem;

namespace kivo::quotaguard::test {
namespace {

using codepage::Utf16ToAnsi;

constexpr int kUser = 2;  // "zhangsan" in the sample server database
constexpr int kDept = 7;
constexpr int kMate = 50;      // another member of kDept
constexpr int kOutsider = 60;  // a user in no department

// Keeps only day-log lines marked "[error]", so that informational lines do not fail the tests
// that expect none.
Strings ErrorLines() {
  Strings out;
  for (const std::string& line : DayLog()) {
    if (line.find("[error]") != std::string::npos) out.push_back(line);
  }
  return out;
}

// ---- the decision ----

struct Config {
  // The table implies that smsright 0 refuses, total 0 means no limit, and righttype 1 recounts
  // usedtotal from history, while righttype 4 keeps the stored usedtotal.
  int smsright, total, righttype, usedtotal;
};

// An empty optional inserts no row, so the layer's defaults apply; the company is the department
// row with id 0.
struct DecisionCase {
  const char* name;
  std::optional<Config> company, dept, user;
  int otherRows;  // history of a user in no department: the company's count only
  int mateRows;   // history of another member of the department
  int userRows;   // the user's own history
  bool inDept;
  int count;
  bool allowed;
};

// Gives gtest the case name to print in failure messages.
std::ostream& operator<<(std::ostream& os, const DecisionCase& c) { return os << c.name; }

class Decision : public HostTest, public ::testing::WithParamInterface<DecisionCase> {};

// The outsider's rows count only toward the company total and the mate's toward company and
// department. Example "DepartmentAtLimit": department total 5, mate 3 and user 2 leave 0 < 1, so
// it is refused; the outsider's 10 rows do not count.
TEST_P(Decision, CanSendAnswersAsCheckQuota) {
  const DecisionCase& c = GetParam();
  if (c.company) SetDeptConfig(0, c.company->smsright, c.company->total, c.company->righttype, c.company->usedtotal);
  if (c.dept) SetDeptConfig(kDept, c.dept->smsright, c.dept->total, c.dept->righttype, c.dept->usedtotal);
  if (c.user) SetUserConfig(kUser, c.user->smsright, c.user->total, c.user->righttype, c.user->usedtotal);
  if (c.inDept) AddMember(kDept, kUser);
  AddMember(kDept, kMate);
  AddHistory(kOutsider, c.otherRows);
  AddHistory(kMate, c.mateRows);
  AddHistory(kUser, c.userRows);

  EXPECT_EQ(control_->CanSend("zhangsan", c.count), c.allowed);
  // The account name leads to the same answer as the member given the user's id.
  EXPECT_EQ(quotadb::KivoDbHelper().CheckQuota(kUser, c.count), c.allowed);
  EXPECT_TRUE(ErrorLines().empty());
}

constexpr Config kNoRight{0, 0, 1, 0};

// Fields run name, company, dept, user, otherRows, mateRows, userRows, inDept, count, allowed. The
// cases fit "refuse when total minus used is below count": 5 − 3 = 2 allows 2 and refuses 3, and 5
// − 7 = −2 refuses even 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, Decision,
    ::testing::Values(
        DecisionCase{"AllDefaults", {}, {}, {}, 3, 3, 3, true, 1, true},
        DecisionCase{"CompanyWithoutRight", kNoRight, {}, {}, 0, 0, 0, true, 1, false},
        DecisionCase{"CompanyAtLimitRefusesUserWithoutLimit", Config{1, 100, 1, 0}, {}, Config{1, 0, 1, 0}, 100, 0, 0,
                     true, 1, false},
        DecisionCase{"CompanyWithOneLeft", Config{1, 100, 1, 0}, {}, Config{1, 0, 1, 0}, 99, 0, 0, true, 1, true},
        DecisionCase{"CompanyLimitCountsEveryUser", Config{1, 10, 1, 0}, {}, {}, 4, 3, 3, true, 1, false},
        DecisionCase{"DepartmentWithoutRight", {}, kNoRight, {}, 0, 0, 0, true, 1, false},
        DecisionCase{"DepartmentAtLimit", {}, Config{1, 5, 1, 0}, {}, 10, 3, 2, true, 1, false},
        DecisionCase{"DepartmentLimitLeavesOthersOut", {}, Config{1, 6, 1, 0}, {}, 10, 3, 2, true, 1, true},
        DecisionCase{"UserInNoDepartmentIgnoresDepartmentRow", {}, kNoRight, {}, 0, 5, 0, false, 1, true},
        DecisionCase{"UserInNoDepartmentHeldToCompany", Config{1, 3, 1, 0}, {}, {}, 2, 0, 1, false, 1, false},
        DecisionCase{"UserWithoutRight", {}, {}, kNoRight, 0, 0, 0, true, 1, false},
        DecisionCase{"UserWithoutLimit", {}, {}, Config{1, 0, 1, 0}, 0, 0, 500, true, 1000, true},
        DecisionCase{"UserWithExactlyEnoughLeft", {}, {}, Config{1, 5, 1, 0}, 0, 0, 3, true, 2, true},
        DecisionCase{"UserWithOneTooFew", {}, {}, Config{1, 5, 1, 0}, 0, 0, 3, true, 3, false},
        DecisionCase{"LoweredLimitRefusesOne", {}, {}, Config{1, 5, 1, 0}, 0, 0, 7, true, 1, false},
        DecisionCase{"LoweredLimitRefusesZero", {}, {}, Config{1, 5, 1, 0}, 0, 0, 7, true, 0, false},
        DecisionCase{"CountZeroAtEveryLimit", Config{1, 3, 1, 0}, Config{1, 3, 1, 0}, Config{1, 3, 1, 0}, 0, 0, 3,
                     true, 0, true},
        DecisionCase{"CountZeroWithoutRight", {}, {}, kNoRight, 0, 0, 0, true, 0, false},
        DecisionCase{"UncountedPeriodKeepsStoredUsed", {}, {}, Config{1, 10, 4, 10}, 0, 0, 0, true, 1, false},
        // Left = INT_MIN - 1 wraps to INT_MAX in 32-bit arithmetic, which is not below 1.
        DecisionCase{"SignedWrapOfTheSubtraction", Config{1, INT_MIN, 4, 1}, {}, {}, 0, 0, 0, true, 1, true}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

using Quota = HostTest;

// With nothing configured, one allowed check writes default rows for the user, the department and
// the company, each with the 2 recounted sends.
TEST_F(Quota, RecountLeavesDefaultRowsForUserDepartmentAndCompany) {
  AddMember(kDept, kUser);
  AddHistory(kUser, 2);
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  EXPECT_EQ(UserConfig(kUser), "1|0|1|2");
  EXPECT_EQ(DeptConfig(kDept), "1|0|1|2");
  EXPECT_EQ(DeptConfig(0), "1|0|1|2");
}

// Without membership only the company row (deptid 0) is written.
TEST_F(Quota, UserInNoDepartmentGetsNoDepartmentRow) {
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  EXPECT_EQ(UserConfig(kUser), "1|0|1|0");
  EXPECT_EQ(Rows(QuotaDb(), "select deptid from kivoio_dept_config"), Strings{"0"});
}

// Only department 9 lacks the right, so the expected answer depends on which membership row comes
// back first.
TEST_F(Quota, FirstDepartmentTheDatabaseReturnsDecides) {
  AddMember(3, kUser);
  AddMember(9, kUser);
  SetDeptConfig(9, 0, 0, 1, 0);
  std::string first = Rows(QuotaDb(), "select deptid from kivoio_deptuser where userid = 2").front();
  EXPECT_EQ(control_->CanSend("zhangsan", 1), first != "9");
}

// A configuration table whose query fails as a whole reads as no row (the layer's
// default, with the right to send): the failure is logged, the send allowed.
TEST_F(Quota, ConfigurationQueryThatFailsReadsAsNoRow) {
  // The view's filter makes every read of kivoio_dept_config fail, while the real row, which has
  // no right, stays in cfg_real.
  Exec(QuotaDb(),
       "alter table kivoio_dept_config rename to cfg_real;"
       "insert into cfg_real values(0, 0, 0, 1, 0);"
       "create view kivoio_dept_config as select * from cfg_real "
       "  where abs(-9223372036854775807 - 1) = 0;");
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  EXPECT_FALSE(ErrorLines().empty());
  // The failed read also leaves the stored row exactly as it was.
  EXPECT_EQ(Rows(QuotaDb(), "select * from cfg_real"), Strings{"0|0|0|1|0"});
}

// With the file gone, both calls go ahead without recreating it, and the first error line names
// the helper's log location.
TEST_F(Quota, QuotaDatabaseMissingAllowsAndLogsBesideTheHost) {
  fs::remove(QuotaDb());
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  control_->RecordSms(kUser, "13800000000", "f", "c", "u");
  EXPECT_FALSE(fs::exists(QuotaDb()));
  Strings errors = ErrorLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("[.\\KivoDbHelper]"), std::string::npos) << errors.front();
}

// ---- who is asking ----

struct NameCase {
  const char* name;
  std::string account;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class UnknownName : public HostTest, public ::testing::WithParamInterface<NameCase> {};

// No user id: allowed, and the quota database is not even opened (a recount would
// leave configuration rows; an open would be logged).
TEST_P(UnknownName, AllowedWithoutTouchingTheQuotaDatabase) {
  // The negative id exists and has no right, yet any id below 1 is allowed before the quota
  // database is used.
  Exec(ServerDb(), "insert into sys_user values(-5, 'negative', 'N', 0)");
  SetUserConfig(-5, 0, 0, 1, 0);
  EXPECT_TRUE(control_->CanSend(GetParam().account, 1));
  // A count of 0 shows that no recount wrote a row, and an empty log shows that no open was
  // reported.
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept_config"), 0);
  EXPECT_TRUE(DayLog().empty());
}

// A lone quote and "%" show that the name is neither pasted into the SQL nor matched as a pattern.
INSTANTIATE_TEST_SUITE_P(Names, UnknownName,
                         ::testing::Values(NameCase{"NotInServer", "nobody"}, NameCase{"Empty", ""},
                                           NameCase{"OnlyAQuote", "'"}, NameCase{"NegativeId", "negative"},
                                           NameCase{"NotAPattern", "zhang%"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// INSTALLDIR now points at a missing folder, so the lookup finds nothing and the refusing user row
// never matters.
TEST_F(Quota, ServerDatabaseUnreachableAllowsWithoutQuotaDatabase) {
  ASSERT_EQ(registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                                codepage::Utf8ToUtf16((Home() / "missing").string())),
            registry::kSuccess);
  SetUserConfig(kUser, 0, 0, 1, 0);
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept_config"), 0);
  // The single expected error line is the failed open of the server database.
  EXPECT_EQ(ErrorLines().size(), 1u);  // the server database's open
}

TEST_F(Quota, InactiveAccountIsStillLookedUp) {
  SetUserConfig(3, 0, 0, 1, 0);  // "lisi", accountstate 1
  EXPECT_FALSE(control_->CanSend("lisi", 1));
}

// Only the exact stored name matches, so the doubled quote and the always-true text find nobody
// and are allowed, with no failed query logged.
TEST_F(Quota, NameWithAQuoteIsLookedUpAsItStands) {
  Exec(ServerDb(), "insert into sys_user values(20, 'o''brien', 'Pat', 0)");
  SetUserConfig(20, 0, 0, 1, 0);
  EXPECT_FALSE(control_->CanSend("o'brien", 1));
  EXPECT_TRUE(control_->CanSend("o''brien", 1));
  EXPECT_TRUE(control_->CanSend("x' or '1'='1", 1));
  EXPECT_TRUE(ErrorLines().empty());
}

// The name arrives in the ANSI code page and is found as the stored Chinese name.
TEST_F(Quota, ChineseAccountNameInTheAnsiCodePage) {
  Exec(ServerDb(), "insert into sys_user values(30, '小明', 'Xiao', 0)");
  SetUserConfig(30, 0, 0, 1, 0);
  EXPECT_FALSE(control_->CanSend(Utf16ToAnsi(u"小明"), 1));
}

// User 21 decides both times: it is refused while it lacks the right, then allowed once given it,
// even though 22 now lacks it.
TEST_F(Quota, TwoUsersWithOneNameTheFirstRowDecides) {
  Exec(ServerDb(), "insert into sys_user values(21, 'twin', 'A', 0); insert into sys_user values(22, 'twin', 'B', 0)");
  std::string first = Rows(ServerDb(), "select id from sys_user where username = 'twin'").front();
  ASSERT_EQ(first, "21");
  SetUserConfig(21, 0, 0, 1, 0);
  EXPECT_FALSE(control_->CanSend("twin", 1));
  Exec(QuotaDb(), "update kivoio_user_config set smsright = 1 where userid = 21");
  SetUserConfig(22, 0, 0, 1, 0);
  EXPECT_TRUE(control_->CanSend("twin", 1));
}

// The id comes back as decimal text, keeping a negative sign, or as empty text for an unknown or
// empty name.
TEST_F(Quota, LookupGivesTheIdInDecimalOrNothing) {
  Exec(ServerDb(), "insert into sys_user values(-5, 'negative', 'N', 0); insert into sys_user values(123456, 'big', 'B', 0)");
  quotadb::KivoDbHelper h;
  EXPECT_EQ(h.LookupUserId("zhangsan"), "2");
  EXPECT_EQ(h.LookupUserId("negative"), "-5");
  EXPECT_EQ(h.LookupUserId("big"), "123456");
  EXPECT_EQ(h.LookupUserId("nobody"), "");
  EXPECT_EQ(h.LookupUserId(""), "");
}

// ---- recording ----

TEST_F(Quota, RecordStoresTextsWithTheirOwnQuotes) {
  AddMember(kDept, kUser);
  // Quotes and doubled quotes in every text field have to come back unchanged.
  control_->RecordSms(kUser, "1380'0", Utf16ToAnsi(u"O'Neil 王"), Utf16ToAnsi(u"它说：'你好' ''"), "{ID'1}");
  EXPECT_EQ(Rows(QuotaDb(), "select userid, [to], [from], content, uniqueid, issent, isclear from kivoio_smshistory"),
            Strings{"2|1380'0|O'Neil 王|它说：'你好' ''|{ID'1}|0|0"});
  // timex is the database's local now.
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where "
                           "abs(strftime('%s', timex) - strftime('%s', 'now', 'localtime')) < 60"),
            1);
  // Recording recounts, so all three rows now show 1 used.
  EXPECT_EQ(UserConfig(kUser), "1|0|1|1");
  EXPECT_EQ(DeptConfig(kDept), "1|0|1|1");
  EXPECT_EQ(DeptConfig(0), "1|0|1|1");
  EXPECT_TRUE(ErrorLines().empty());
}

// User 0 belongs to no department, so the send counts for user 0 and the company but leaves
// department 7 at 0.
TEST_F(Quota, RecordForUserZeroCountsOnlyInTheCompany) {
  AddMember(kDept, kUser);
  SetDeptConfig(kDept, 1, 0, 1, 0);
  control_->RecordSms(0, "13800000000", "f", "c", "zero");
  EXPECT_EQ(Rows(QuotaDb(), "select userid, uniqueid from kivoio_smshistory"), Strings{"0|zero"});
  EXPECT_EQ(UserConfig(0), "1|0|1|1");
  EXPECT_EQ(DeptConfig(0), "1|0|1|1");
  EXPECT_EQ(DeptConfig(kDept), "1|0|1|0");
}

TEST_F(Quota, RecordKeepsANegativeIdAsGiven) {
  // Unlike CanSend, recording does not reject an id below 1.
  control_->RecordSms(-3, "t", "f", "c", "neg");
  EXPECT_EQ(Rows(QuotaDb(), "select userid from kivoio_smshistory"), Strings{"-3"});
  EXPECT_EQ(UserConfig(-3), "1|0|1|1");
}

TEST_F(Quota, FailedInsertIsLoggedAndTheRecountStillRuns) {
  AddHistory(kUser, 2);
  // The trigger aborts every insert with "no room", which should show up in the error line.
  Exec(QuotaDb(), "create trigger no_room before insert on kivoio_smshistory begin select raise(abort, 'no room'); end;");
  control_->RecordSms(kUser, "t", "f", "c", "lost");
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory"), 2);
  // The recount after the failed insert still sees the 2 seeded rows.
  EXPECT_EQ(UserConfig(kUser), "1|0|1|2");
  Strings errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors.front().find("no room"), std::string::npos) << errors.front();
}

TEST_F(Quota, RecordedSmsCountsAgainstTheNextDecision) {
  // Total 2: allowed at 0 used and at 1 used, then refused once 2 − 2 = 0 < 1.
  SetUserConfig(kUser, 1, 2, 1, 0);
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  control_->RecordSms(kUser, "t", "f", "c", "1");
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  control_->RecordSms(kUser, "t", "f", "c", "2");
  EXPECT_FALSE(control_->CanSend("zhangsan", 1));
}

// ---- the object and the library ----

TEST_F(Quota, ConcurrentCallsOnOneObjectLoseNoRecord) {
  AddMember(kDept, kUser);
  // 8 threads × 10 calls give 80 records with unique ids "t-n"; none may be lost or refused, since
  // the user has no limit.
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::atomic<int> refused{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int n = 0; n < kCalls; ++n) {
        if (!control_->CanSend("zhangsan", 1)) ++refused;
        control_->RecordSms(kUser, "t", "f", "c", std::to_string(t) + "-" + std::to_string(n));
      }
    });
  }
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(refused, 0);
  std::set<std::string> ids;
  for (const std::string& id : Rows(QuotaDb(), "select uniqueid from kivoio_smshistory")) ids.insert(id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory"), kThreads * kCalls);
  // This last check recounts, so the three rows read 80 only after it.
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
  EXPECT_EQ(UserConfig(kUser), "1|0|1|80");
  EXPECT_EQ(DeptConfig(kDept), "1|0|1|80");
  EXPECT_EQ(DeptConfig(0), "1|0|1|80");
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Quota, ObjectsAreIndependentAndCloseIgnoresNull) {
  // Closing null must be a no-op; the object of SetUp stays open.
  close_(nullptr);
  ISmsControl* second = open_();
  ASSERT_NE(second, nullptr);
  // The second object must be a separate instance that keeps working after the first one is
  // closed.
  EXPECT_NE(second, control_);
  close_(control_);
  control_ = nullptr;
  second->RecordSms(kUser, "t", "f", "c", "second");
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory"), 1);
  close_(second);
}

// The mangled names of the helper's and day log's internal functions must not resolve, so only the
// two exports are visible.
TEST_F(Quota, OnlyTheTwoExportsAreVisible) {
  EXPECT_EQ(dlsym(lib_, "_ZN4kivo7quotadb12KivoDbHelper10CheckQuotaEii"), nullptr);
  EXPECT_EQ(dlsym(lib_, "_ZN4kivo6daylog16EnsureFileLoggerEv"), nullptr);
  EXPECT_EQ(dlsym(lib_, "_ZN4kivo6daylog10LoggerLockEv"), nullptr);
}

// Closing the last handle unloads the library (its application object and the day log's
// lock go with it) once the threads that called it have ended.
TEST_F(Quota, UnloadingUnloadsAndALoadStartsAfresh) {
  // A still-resident library would not unload, so the NOLOAD check below could not succeed.
  if (wasResident_) GTEST_SKIP() << "an earlier test of this process still pins the library";
  std::string path = (Home() / "libQuotaguard.so").string();
  // The call runs on a thread that has ended before Unload, so no live thread holds the library's
  // thread-local data.
  std::thread([&] { control_->RecordSms(kUser, "t", "f", "c", "before"); }).join();
  Unload();
  // NOLOAD returns null only when the library has really left the process.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  Load();
  std::thread([&] { control_->RecordSms(kUser, "t", "f", "c", "after"); }).join();
  // Both records survive the reload in insert order, and the recount sees 2.
  EXPECT_EQ(Rows(QuotaDb(), "select uniqueid from kivoio_smshistory order by smsid"), (Strings{"before", "after"}));
  EXPECT_EQ(UserConfig(kUser), "1|0|1|2");
}

// Out of memory inside the library reaches the caller as a refusal or a lost record,
// never as an exception.
TEST_F(Quota, OutOfMemoryRefusesAndDropsWithoutThrowing) {
  // The user has the right and no limit, so any refusal below comes from the failed allocation
  // alone.
  SetUserConfig(kUser, 1, 0, 1, 0);
  bool allowed = true;
  long refused = 0;
  // The pointer starts non-null, so the check afterwards shows that open_ itself returned null.
  ISmsControl* none = reinterpret_cast<ISmsControl*>(1);
  {
    FailingNew failing;
    allowed = control_->CanSend("zhangsan", 1);
    control_->RecordSms(kUser, "t", "f", "c", "lost");
    none = open_();
    // Refused is read inside the block, while allocation still fails on this thread.
    refused = FailingNew::Refused();
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(allowed);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory"), 0);
  // With memory again the same object answers as before.
  EXPECT_TRUE(control_->CanSend("zhangsan", 1));
}

}  // namespace
}  // namespace kivo::quotaguard::test
