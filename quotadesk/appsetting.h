#pragma once
// The settings the quota group's service needs to reach the SMS gateway, in section
// "appsetting" of zozidoz361.ini beside the console. Texts are narrow, in the ANSI code
// page. Every user makes a fresh object, which loads the file; nothing is cached.
#include <string>
#include <vector>

namespace kivo::quotadesk {

class CAppSetting {
 public:
  CAppSetting();

  // Reads the file (and the registry default of the SMS folder) into the value fields.
  void Load();
  // Writes the SMS folder, enterprise number, password digest and server address.
  void Save();
  // The raw text stored under "password" (34 hex digits for a stored digest).
  std::string GetPasswordText() const { return passwordText; }

  const std::string section;
  const std::string smsPathKey;
  const std::string enterpriseIdKey;
  const std::string passwordKey;
  const std::string serverAddressKey;
  const std::string webUrlKey;
  const std::string iniPath;

  std::string smsPath;
  std::string enterpriseId;
  std::string passwordText;
  std::vector<unsigned char> passwordDigest;
  std::string serverAddress;
  std::string webUrl;  // read, never used or written
};

}  // namespace kivo::quotadesk
