// The settings file and the INI exchange on real files in a folder of each test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "build_settings.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "quotadesk/appsetting.h"
#include "quotadesk/iniexchange.h"

namespace kivo::quotadesk {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test its own temporary folder, with KIVO_EXE_DIR and KIVO_REGISTRY pointed
// into it, so the code under test finds its INI file and registry store there and no test sees
// another's files.
class SettingsFile : public ::testing::Test {
 protected:
  // Runs before each test; the environment must be set before any CAppSetting or registry call,
  // since those read the two variables.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quotadesk_settings_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable std::string
    // rather than a literal.
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("KIVO_EXE_DIR", dir_.c_str(), 1);
    ::setenv("KIVO_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
    // The file the code under test reads and writes inside KIVO_EXE_DIR; the tests read it back
    // through profile calls to see what was stored.
    ini_ = dir_ / "zozidoz361.ini";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }
  // Reads one stored value as raw text; the "<absent>" default lets a test tell a missing key from
  // one stored as empty.
  std::u16string Raw(const char16_t* section, const char16_t* key) {
    return profile::GetString(ini_, section, key, u"<absent>");
  }
  // Writes straight into the INI file, bypassing CAppSetting; ASSERT_TRUE only aborts this helper,
  // so a failed write marks the test failed while the test body keeps running.
  void Put(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_TRUE(profile::WriteString(ini_, section, key, value));
  }
  // Stores the install folder in the test's registry store; CAppSetting derives the default SMS
  // folder from it by appending /SmsMessage.
  void SetPeloServer(const char16_t* folder) {
    ASSERT_EQ(registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer",
                                  u"INSTALLDIR", folder),
              registry::kSuccess);
  }

  fs::path dir_;
  fs::path ini_;
};

// With no INI file the SMS folder comes from the registry value, the password text is empty and
// the digest is 16 zero bytes.
TEST_F(SettingsFile, NoFileTakesTheRegistryFolderAndDefaults) {
  SetPeloServer(u"/opt/pelo");
  CAppSetting s;
  EXPECT_EQ(s.smsPath, "/opt/pelo/SmsMessage");
  EXPECT_EQ(s.enterpriseId, "");
  EXPECT_EQ(s.GetPasswordText(), "");
  EXPECT_EQ(s.passwordDigest, std::vector<unsigned char>(16, 0));
  EXPECT_EQ(s.serverAddress, KIVO_DEFAULT_GATEWAY_HOST_A);
  EXPECT_EQ(s.webUrl, "");
  EXPECT_FALSE(fs::exists(ini_));  // loading writes nothing
}

// Without the registry value no SMS folder can be derived, so it stays empty.
TEST_F(SettingsFile, NeitherFileNorRegistryLeavesAllButTheAddressEmpty) {
  CAppSetting s;
  EXPECT_EQ(s.smsPath, "");
  EXPECT_EQ(s.enterpriseId, "");
  EXPECT_EQ(s.GetPasswordText(), "");
  EXPECT_EQ(s.serverAddress, KIVO_DEFAULT_GATEWAY_HOST_A);
}

// An empty stored folder counts as missing and falls back to the registry value; a non-empty one
// is used as stored.
TEST_F(SettingsFile, AStoredButEmptyFolderTakesTheRegistryDefault) {
  SetPeloServer(u"/srv/pelo");
  Put(u"appsetting", u"kivoserversmspath", u"");
  EXPECT_EQ(CAppSetting().smsPath, "/srv/pelo/SmsMessage");
  Put(u"appsetting", u"kivoserversmspath", u"/data/sms");
  EXPECT_EQ(CAppSetting().smsPath, "/data/sms");
}

TEST_F(SettingsFile, ReadsStoredValuesAndTheDigestStructure) {
  Put(u"appsetting", u"enterpriseid", u"02188886666");
  const unsigned char digest[16] = {0x5e, 0xbe, 0x22, 0x94, 0xec, 0xd0, 0xe0, 0xf0,
                                    0x8e, 0xab, 0x76, 0x90, 0xd2, 0xa6, 0xee, 0x69};
  // WriteStruct stores the 16 bytes as 34 hex characters: 32 for the bytes and 2 more, which in
  // every test here equal the byte sum mod 256 (2668 mod 256 = 108 = 0x6C).
  ASSERT_TRUE(profile::WriteStruct(ini_, u"appsetting", u"password", digest, 16));
  Put(u"appsetting", u"serveraddress", u"");
  Put(u"appsetting", u"weburl", u"http://w");
  CAppSetting s;
  EXPECT_EQ(s.enterpriseId, "02188886666");
  EXPECT_EQ(s.passwordDigest, std::vector<unsigned char>(digest, digest + 16));
  // The password text is the stored entry as written, checksum included.
  EXPECT_EQ(s.GetPasswordText(), "5E34CA6A7E089EA0A655B12EBE7B5CB1EA");
  EXPECT_EQ(s.serverAddress, "");  // present but empty stays empty
  EXPECT_EQ(s.webUrl, "http://w");
}

TEST_F(SettingsFile, ABrokenPasswordEntryGivesZeroBytesButCountsAsSet) {
  // Three ways an entry fails to parse: a wrong last byte, two characters too few, and non-hex
  // digits.
  for (const char16_t* bad : {u"5EBE2294ECD0E0F08EAB7690D2A6EE696D",  // checksum
                              u"5EBE2294ECD0E0F08EAB7690D2A6EE69",    // length
                              u"ZZBE2294ECD0E0F08EAB7690D2A6EE696C"}) {  // not hex
    Put(u"appsetting", u"password", bad);
    CAppSetting s;
    // Any parse failure leaves the digest all zeros, yet the raw text is kept, so the password
    // still counts as set.
    EXPECT_EQ(s.passwordDigest, std::vector<unsigned char>(16, 0));
    EXPECT_FALSE(s.GetPasswordText().empty());
  }
}

TEST_F(SettingsFile, LongValuesAreCutTo259Characters) {
  const std::u16string longText(300, u'x');
  Put(u"appsetting", u"enterpriseid", longText.c_str());
  // 300 characters in, 259 out.
  EXPECT_EQ(CAppSetting().enterpriseId, std::string(259, 'x'));
}

TEST_F(SettingsFile, SaveWritesFourKeysAndKeepsWebUrl) {
  Put(u"appsetting", u"weburl", u"http://keep.example");
  CAppSetting s;
  s.smsPath = "/data/sms";
  s.enterpriseId = "\xc6\xf3\xd2\xb5";  // "企业" in GBK
  s.serverAddress = "gw.example.test";
  s.Save();
  EXPECT_EQ(Raw(u"appsetting", u"kivoserversmspath"), u"/data/sms");
  // The GBK bytes are stored as the UTF-16 text they convert to.
  EXPECT_EQ(Raw(u"appsetting", u"enterpriseid"), u"企业");
  EXPECT_EQ(Raw(u"appsetting", u"serveraddress"), u"gw.example.test");
  EXPECT_EQ(Raw(u"appsetting", u"weburl"), u"http://keep.example");
  // Never had a password: 16 zero bytes, and from now on the password counts as set.
  EXPECT_EQ(Raw(u"appsetting", u"password"), std::u16string(34, u'0'));
  EXPECT_EQ(s.GetPasswordText(), "");  // not refreshed by the save
  // A fresh load reads the 34 zeros written by Save back as the password text.
  EXPECT_EQ(CAppSetting().GetPasswordText(), std::string(34, '0'));
}

TEST_F(SettingsFile, SavingTwiceWritesTheSameText) {
  CAppSetting s;
  // Bytes 1..15 plus 255 sum to 375; 375 mod 256 = 119, so the text ends in 77.
  s.passwordDigest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
  s.Save();
  const std::u16string first = Raw(u"appsetting", u"password");
  // Loading and saving again reproduces the same entry, so Save does not alter a digest it read
  // back.
  CAppSetting().Save();
  EXPECT_EQ(Raw(u"appsetting", u"password"), first);
  EXPECT_EQ(first, u"0102030405060708090A0B0C0D0E0FFF77");
  // An empty text is written as an empty value; the key stays.
  CAppSetting t;
  t.enterpriseId = "";
  t.Save();
  EXPECT_EQ(Raw(u"appsetting", u"enterpriseid"), u"");
}

// A value with a line break is not written (the key keeps its old value) and cannot
// add a section of its own; the other keys are saved.
TEST_F(SettingsFile, SaveLeavesAValueWithALineBreakUnwritten) {
  Put(u"appsetting", u"enterpriseid", u"02188886666");
  CAppSetting s;
  s.smsPath = "/data/sms";
  // Each of these values would add a section or a key if written unchanged.
  s.enterpriseId = "abc\n[smsconn]\nsuccess=1";
  s.serverAddress = "gw.example.test\r\nweburl=http://evil";
  s.Save();
  // Only the key that held a line break keeps its old value; the key without one is written.
  EXPECT_EQ(Raw(u"appsetting", u"enterpriseid"), u"02188886666");
  EXPECT_EQ(Raw(u"appsetting", u"serveraddress"), u"<absent>");
  EXPECT_EQ(Raw(u"appsetting", u"weburl"), u"<absent>");
  EXPECT_EQ(Raw(u"appsetting", u"kivoserversmspath"), u"/data/sms");
  EXPECT_EQ(Raw(u"smsconn", u"success"), u"<absent>");
  // SmsConnState reads the same file and still reports no connection, so no injected [smsconn]
  // section reached it.
  EXPECT_FALSE(SmsConnState(kIniFileName).IsSuccess());
}

TEST_F(SettingsFile, SuccessFlagReadsConnectedOnlyForOne) {
  EXPECT_FALSE(SmsConnState(kIniFileName).IsSuccess());  // no file
  const struct {
    const char16_t* value;
    bool connected;
  } cases[] = {{u"1", true}, {u"0", false}, {u"2", false}, {u"", false}, {u" 1", true}, {u"-1", false}};
  for (const auto& c : cases) {
    Put(u"smsconn", u"success", c.value);
    EXPECT_EQ(SmsConnState(kIniFileName).IsSuccess(), c.connected);
  }
  Put(u"smsconn", u"result", u"已连接短信网关");
  // ReadResult converts the stored text back to GBK bytes.
  EXPECT_EQ(SmsConnState(kIniFileName).ReadResult(), "\xd2\xd1\xc1\xac\xbd\xd3\xb6\xcc\xd0\xc5\xcd\xf8\xb9\xd8");
}

TEST_F(SettingsFile, BalanceRequestCreatesTheFileWithTenCharacters) {
  ASSERT_FALSE(fs::exists(ini_));
  // The request object does not create the file; WriteRequest does.
  SmsBalanceRequest request(kIniFileName);
  EXPECT_EQ(request.ReadResult(), "");
  const uint32_t time = 1600000000;
  request.WriteRequest(&time);
  // 1600000000 is 0x5F5E1000; its bytes in little-endian order are 00 10 5E 5F, and their sum, 205
  // = 0xCD, follows them.
  EXPECT_EQ(Raw(u"smsbalance", u"request"), u"00105E5FCD");
  // Two requests within one second store the same value.
  request.WriteRequest(&time);
  // A repeated write with the same seconds value produces identical text.
  EXPECT_EQ(Raw(u"smsbalance", u"request"), u"00105E5FCD");
  Put(u"smsbalance", u"result", u"余额 100");
  EXPECT_EQ(request.ReadResult(), "\xd3\xe0\xb6\xee 100");
}

}  // namespace
}  // namespace kivo::quotadesk
