/*
 * Tests of SettingsFile, which maps the [LOGIN] section of setting.dat to TLoginInfo. They cover
 * defaults for a missing file and the rules for reading integers and booleans. They also cover
 * saves that write only the service's own keys and refuse a failed or line-breaking write. The
 * password is sealed under a machine key kept below KIVO_MACHINE_DIR, including clear, foreign and
 * key-lost values. Each test works in a fresh mkdtemp folder holding both setting.dat and the key
 * folder.
 */
#include "relaycore/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "platform/filelog/filelog.h"

namespace kivo::relay {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, hence the writable array. The machine-key folder is
    // pointed into the same folder, where the key-gone case later deletes machine/machine.key.
    char pattern[] = "/tmp/settings_test.XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("KIVO_MACHINE_DIR", (dir_ / "machine").c_str(), 1);
    file_ = dir_ / "setting.dat";
  }
  void TearDown() override {
    chmod(file_.c_str(), 0644);
    fs::remove_all(dir_);
  }

  void WriteFile(const std::string& text) {
    std::ofstream out(file_, std::ios::binary);
    out << text;
  }
  std::string ReadFile() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  const TLoginInfo info = SettingsFile(file_).Load();
  EXPECT_EQ(info.SdkServerAddr, u"127.0.0.1");
  EXPECT_EQ(info.SdkServerPort, 8006);
  EXPECT_EQ(info.SmsServerAddr, DefaultGatewayHost());
  EXPECT_FALSE(info.SmsServerAddr.empty());
  EXPECT_EQ(info.UserName, u"");
  EXPECT_EQ(info.Password, u"");
  EXPECT_EQ(info.KivoNumber, u"");
  EXPECT_TRUE(info.Valid);
  EXPECT_EQ(info.ShortName, u"");
  EXPECT_FALSE(fs::exists(file_)) << "reading must not create the file";
}

TEST_F(SettingsTest, ReadsEveryKey) {
  WriteFile(
      "[LOGIN]\r\nSDK_SERVER_ADDR=10.0.0.5\r\nSDK_SERVER_PORT=9000\r\nSMS_SERVER_ADDR=gw.local\r\n"
      "USERNAME=01088886666\r\nPASSWORD=secret\r\nKIVONUMBER=800123\r\nVALID=0\r\n"
      "SHORT_NAME=\xB2\xE2\xCA\xD4\r\n");  // "测试" in GBK
  const TLoginInfo info = SettingsFile(file_).Load();
  EXPECT_EQ(info.SdkServerAddr, u"10.0.0.5");
  EXPECT_EQ(info.SdkServerPort, 9000);
  EXPECT_EQ(info.SmsServerAddr, u"gw.local");
  EXPECT_EQ(info.UserName, u"01088886666");
  EXPECT_EQ(info.Password, u"secret");
  EXPECT_EQ(info.KivoNumber, u"800123");
  EXPECT_FALSE(info.Valid);
  EXPECT_EQ(info.ShortName, u"测试");
}

// From the table: the port falls back to 8006 for "abc", "12x", "" and "99999999999", which is
// beyond int32. It reads "65542", "-1" and "+80" as those numbers. VALID is false only for "0" and
// "+0", and any other text, empty included, leaves it true.
TEST_F(SettingsTest, IntegerAndBooleanReadingRules) {
  struct Case {
    const char* port;
    std::int32_t portRead;
    const char* valid;
    bool validRead;
  } cases[] = {
      {"abc", 8006, "yes", true},  {"65542", 65542, "2", true}, {"-1", -1, "-1", true},
      {"12x", 8006, "0", false},   {"", 8006, "", true},        {"99999999999", 8006, "1", true},
      {"+80", 80, "+0", false},
  };
  for (const auto& c : cases) {
    WriteFile(std::string("[LOGIN]\r\nSDK_SERVER_PORT=") + c.port + "\r\nVALID=" + c.valid + "\r\n");
    const TLoginInfo info = SettingsFile(file_).Load();
    EXPECT_EQ(info.SdkServerPort, c.portRead) << c.port;
    EXPECT_EQ(info.Valid, c.validRead) << c.valid;
  }
  // SdkPort keeps the low 16 bits: 65542 - 65536 = 6, while 8006 fits and stays.
  EXPECT_EQ(SdkPort(65542), 6);
  EXPECT_EQ(SdkPort(8006), 8006);
}

// Save is handed a changed user name and password, yet reading back gives u1 and p1. Only
// KIVONUMBER, VALID and SHORT_NAME are written, in that order.
TEST_F(SettingsTest, SaveWritesOnlyTheServiceKeysInOrder) {
  WriteFile("[LOGIN]\r\nUSERNAME=u1\r\nPASSWORD=p1\r\n");
  TLoginInfo info;
  info.UserName = u"changed";
  info.Password = u"changed";
  info.KivoNumber = u"800123";
  info.Valid = false;
  info.ShortName = u"布伦";
  SettingsFile(file_).Save(info);

  const std::string text = ReadFile();
  const auto kivo = text.find("KIVONUMBER=800123");
  const auto valid = text.find("VALID=0");
  const auto shortName = text.find("SHORT_NAME=");
  ASSERT_NE(kivo, std::string::npos) << text;
  ASSERT_NE(valid, std::string::npos) << text;
  ASSERT_NE(shortName, std::string::npos) << text;
  EXPECT_LT(kivo, valid);
  EXPECT_LT(valid, shortName);

  const TLoginInfo back = SettingsFile(file_).Load();
  EXPECT_EQ(back.UserName, u"u1");
  EXPECT_EQ(back.Password, u"p1");
  EXPECT_EQ(back.ShortName, u"布伦");
  EXPECT_FALSE(back.Valid);
}

// The refused write must throw a NamedFailure naming setting.dat. Once write permission returns,
// the old VALID=1 is still what loads.
TEST_F(SettingsTest, SaveToReadOnlyFileFails) {
  WriteFile("[LOGIN]\r\nVALID=1\r\n");
  chmod(file_.c_str(), 0444);
  TLoginInfo info;
  info.Valid = false;
  try {
    SettingsFile(file_).Save(info);
    FAIL() << "a refused write must fail the save";
  } catch (const filelog::NamedFailure& e) {
    EXPECT_NE(std::string(e.what()).find("setting.dat"), std::string::npos) << e.what();
  }
  chmod(file_.c_str(), 0644);
  EXPECT_TRUE(SettingsFile(file_).Load().Valid);
}

// Texts from the Kivo server go into the file too; one with a line break is refused like
// any other refused write and adds no key of its own.
TEST_F(SettingsTest, SaveOfATextWithALineBreakFailsAndAddsNothing) {
  WriteFile("[LOGIN]\r\nVALID=0\r\n");
  TLoginInfo info;
  info.KivoNumber = u"02188886666\r\nUSERNAME=other";
  info.Valid = false;
  // The file stays byte for byte as written, so the embedded USERNAME line never becomes a key.
  EXPECT_THROW(SettingsFile(file_).Save(info), filelog::NamedFailure);
  EXPECT_EQ(ReadFile(), "[LOGIN]\r\nVALID=0\r\n");
}

// The stored value is not empty, not in clear, and its length is divisible by 4, while
// ReadPassword and Load both give the clear text back.
TEST_F(SettingsTest, PasswordIsStoredProtectedAndReadBack) {
  const SettingsFile settings(file_);
  settings.WritePassword(u"密码pass");
  const std::u16string stored = settings.ReadString(keys::kPassword, u"");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(u"pass"), std::u16string::npos) << "must not be in clear";
  EXPECT_EQ(stored.size() % 4, 0u) << "Base64 in whole groups";
  EXPECT_EQ(settings.ReadPassword(), u"密码pass");
  EXPECT_EQ(settings.Load().Password, u"密码pass");
}

// Clearing after a non-empty password writes an empty value, not a sealed empty string, and it
// reads back empty.
TEST_F(SettingsTest, EmptyPasswordIsWrittenEmpty) {
  const SettingsFile settings(file_);
  settings.WritePassword(u"x");
  settings.WritePassword(u"");
  EXPECT_NE(ReadFile().find("PASSWORD=\r\n"), std::string::npos) << ReadFile();
  EXPECT_EQ(settings.ReadPassword(), u"");
}

// abcd is taken as clear text because it is not sealed data. Writing it back seals it, so the
// clear form leaves the file while the same password still reads back.
TEST_F(SettingsTest, ClearPasswordIsUsedAsWrittenAndProtectedOnNextSave) {
  WriteFile("[LOGIN]\r\nPASSWORD=abcd\r\n");  // also valid Base64, but not sealed data
  const SettingsFile settings(file_);
  EXPECT_EQ(settings.ReadPassword(), u"abcd");
  settings.WritePassword(settings.ReadPassword());
  EXPECT_EQ(ReadFile().find("PASSWORD=abcd"), std::string::npos);
  EXPECT_EQ(settings.ReadPassword(), u"abcd");
}

// The child seals under its own key folder and leaves through _exit, skipping exit handlers;
// status 1 means the write threw. The parent cannot unseal the value, so ReadPassword returns the
// stored text unchanged.
TEST_F(SettingsTest, PasswordFromAnotherMachineIsTakenAsWritten) {
  // Another machine is another machine key: a child process with its own key folder.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KIVO_MACHINE_DIR", (dir_ / "other-machine").c_str(), 1);
    try {
      SettingsFile(file_).WritePassword(u"secret");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const SettingsFile settings(file_);
  const std::u16string stored = settings.ReadString(keys::kPassword, u"");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(settings.ReadPassword(), stored);
  EXPECT_NE(settings.ReadPassword(), u"secret");
}

// What the service may send as the password: never the text of a value sealed under a key
// that is gone; a value written in clear as it stands.
TEST_F(SettingsTest, APasswordSealedUnderAKeyThatIsGoneIsNotUsable) {
  const SettingsFile settings(file_);
  struct Case {
    const char* name;
    std::function<void()> write;
    std::optional<std::u16string> usable;
  };
  const Case cases[] = {
      {"sealed here", [&] { settings.WritePassword(u"secret"); }, u"secret"},
      {"in clear", [&] { WriteFile("[LOGIN]\r\nPASSWORD=abcd\r\n"); }, u"abcd"},
      {"empty", [&] { WriteFile("[LOGIN]\r\nPASSWORD=\r\n"); }, u""},
      {"sealed, key gone",
       [&] {
         settings.WritePassword(u"secret");
         fs::remove(dir_ / "machine" / "machine.key");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(settings.ReadUsablePassword(), c.usable);
    // unreadable starts true, so the usable cases show that Load clears it. In the key-gone case
    // it ends true and Load's password is empty.
    bool unreadable = true;
    EXPECT_EQ(settings.Load(&unreadable).Password, c.usable.value_or(u""));
    EXPECT_EQ(unreadable, !c.usable);
  }
}

// The service's save leaves a key someone else wrote since the service read it.
TEST_F(SettingsTest, SaveChangedWritesOnlyWhatTheServiceChanged) {
  WriteFile("[LOGIN]\r\nKIVONUMBER=800\r\nVALID=0\r\n");
  const SettingsFile settings(file_);
  // A snapshot of the service's own keys: SHORT_NAME is absent from the file, so ShortName is
  // nullopt rather than empty.
  SettingsFile::ServiceShare known = settings.ReadServiceShare();
  EXPECT_EQ(known.ShortName, std::nullopt);
  TLoginInfo info = settings.Load();
  settings.WriteString(keys::kValid, u"1");  // the panel, meanwhile
  info.KivoNumber = u"801";
  // SaveChanged writes a key only where info differs from the snapshot. KIVONUMBER changes from
  // 800 to 801 and is written. VALID false equals the snapshot's 0, so the panel's 1 stays.
  // SHORT_NAME, absent before, is written empty, and the snapshot then takes the written values.
  settings.SaveChanged(info, known);
  EXPECT_EQ(ReadFile(), "[LOGIN]\r\nKIVONUMBER=801\r\nVALID=1\r\nSHORT_NAME=\r\n");
  EXPECT_EQ(known.KivoNumber, u"801");
  EXPECT_EQ(known.ShortName, u"");
}

}  // namespace
}  // namespace kivo::relay
