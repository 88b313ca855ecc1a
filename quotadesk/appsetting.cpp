/*
 * Loads and saves the gateway settings of section appsetting in an INI file in the module folder,
 * using the profile text helpers and, for the password digest, the profile struct calls. The
 * constructor loads at once, so each object holds the file as it was when the object was made.
 * Save writes back four of the values, with the digest always padded or cut to 16 bytes.
 */
#include "quotadesk/appsetting.h"

#include <optional>

#include "build_settings.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "quotadesk/profileio.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {

using quotadb::StringToCString;
using quotadb::WStringToString;

namespace {
constexpr std::size_t kDigestSize = 16;
}

CAppSetting::CAppSetting()
    : section("appsetting"),
      smsPathKey("kivoserversmspath"),
      enterpriseIdKey("enterpriseid"),
      passwordKey("password"),
      serverAddressKey("serveraddress"),
      webUrlKey("weburl"),
      iniPath(quotadb::GetModuleDir() + "/zozidoz361.ini"),
      passwordDigest(kDigestSize, 0) {
  Load();
}

void CAppSetting::Load() {
  smsPath = ReadProfileText(iniPath, section, smsPathKey, "");
  // When the entry is empty or missing, the folder comes from the INSTALLDIR value of a registry
  // key plus SmsMessage; if the key or value cannot be read, smsPath stays empty.
  if (smsPath.empty()) {
    // Default: the SMS folder of the PeloServer installation.
    std::optional<registry::Key> key;
    if (registry::Key::Open(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer", key) ==
            registry::kSuccess &&
        key) {
      std::u16string dir;
      if (key->QueryString(u"INSTALLDIR", dir, 260) == registry::kSuccess)
        smsPath = WStringToString(std::u16string(dir.c_str())) + "/SmsMessage";
    }
  }
  enterpriseId = ReadProfileText(iniPath, section, enterpriseIdKey, "");
  // Zeroed before the read and again when the read fails, so a failed read leaves 16 zero bytes
  // whatever GetStruct wrote.
  passwordDigest.assign(kDigestSize, 0);
  if (!profile::GetStruct(AnsiPath(iniPath), StringToCString(section).str(),
                          StringToCString(passwordKey).str(), passwordDigest.data(), kDigestSize))
    passwordDigest.assign(kDigestSize, 0);
  // The same key is read again as plain text, which the configuration page shows.
  passwordText = ReadProfileText(iniPath, section, passwordKey, "");
  serverAddress = ReadProfileText(iniPath, section, serverAddressKey, KIVO_DEFAULT_GATEWAY_HOST_A);
  webUrl = ReadProfileText(iniPath, section, webUrlKey, "");
}

void CAppSetting::Save() {
  // Write failures go unreported: the user sees the values again on the next load.
  WriteProfileText(iniPath, section, smsPathKey, smsPath);
  WriteProfileText(iniPath, section, enterpriseIdKey, enterpriseId);
  std::vector<unsigned char> digest = passwordDigest;
  // A caller may have changed the vector's length; the copy is padded with zeros or cut to exactly
  // 16 bytes so WriteStruct never reads past it.
  digest.resize(kDigestSize, 0);
  profile::WriteStruct(AnsiPath(iniPath), StringToCString(section).str(),
                       StringToCString(passwordKey).str(), digest.data(), kDigestSize);
  WriteProfileText(iniPath, section, serverAddressKey, serverAddress);
}

}  // namespace kivo::quotadesk
