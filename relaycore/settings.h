#pragma once
// The gateway group's account settings file, setting.dat (INI, section LOGIN), shared by
// the service and its panel. Reading never fails: a missing file, section or key, or a
// value that does not parse, gives the key's default. A write the system refuses throws.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::relay {

// Account settings and enterprise data, in the file's key order.
struct TLoginInfo {
  std::u16string SdkServerAddr;
  std::int32_t SdkServerPort = 0;
  std::u16string SmsServerAddr;
  std::u16string UserName;
  std::u16string Password;  // in clear in memory only
  std::u16string KivoNumber;
  bool Valid = true;
  std::u16string ShortName;
};

namespace keys {
inline constexpr std::u16string_view kSection = u"LOGIN";
inline constexpr std::u16string_view kSdkServerAddr = u"SDK_SERVER_ADDR";
inline constexpr std::u16string_view kSdkServerPort = u"SDK_SERVER_PORT";
inline constexpr std::u16string_view kSmsServerAddr = u"SMS_SERVER_ADDR";
inline constexpr std::u16string_view kUserName = u"USERNAME";
inline constexpr std::u16string_view kPassword = u"PASSWORD";
inline constexpr std::u16string_view kKivoNumber = u"KIVONUMBER";
inline constexpr std::u16string_view kValid = u"VALID";
inline constexpr std::u16string_view kShortName = u"SHORT_NAME";
}  // namespace keys

inline constexpr std::u16string_view kDefaultSdkServerAddr = u"127.0.0.1";
inline constexpr std::int32_t kDefaultSdkServerPort = 8006;
// The operator's gateway host chosen at build time.
std::u16string DefaultGatewayHost();

// "setting.dat" in the folder of the running program.
std::filesystem::path DefaultSettingsPath();

// The port as the SDK takes it: the low 16 bits, unsigned.
inline std::uint16_t SdkPort(std::int32_t port) { return static_cast<std::uint16_t>(port); }

class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& Path() const { return path_; }

  // All eight keys, in order. A PASSWORD sealed under a machine key that is gone or was
  // replaced reads as empty (its text is no password and must never be sent as one) and
  // sets *passwordUnreadable.
  TLoginInfo Load(bool* passwordUnreadable = nullptr) const;
  // The service's share of the file: KIVONUMBER, VALID, SHORT_NAME, in this order.
  void Save(const TLoginInfo& info) const;

  // The service's share as the file holds it, each key's text (nullopt: missing).
  struct ServiceShare {
    std::optional<std::u16string> KivoNumber, Valid, ShortName;
  };
  ServiceShare ReadServiceShare() const;
  // Save, key by key, of what the service itself changed: a key is written only when its
  // text differs from `known`, what the file held when the service last read or wrote it,
  // so that a key someone else wrote meanwhile (the panel's VALID=1 after a refused login)
  // is not replaced by the service's older value. `known` follows each write.
  void SaveChanged(const TLoginInfo& info, ServiceShare& known) const;
  // The gateway account as stored (SMS_SERVER_ADDR, USERNAME, PASSWORD, their texts), to
  // tell whether someone edited it since the service read it.
  std::u16string ReadAccountText() const;

  // One key at a time, for the panel.
  std::u16string ReadString(std::u16string_view key, std::u16string_view def) const;
  // Decimal digits with an optional sign; anything else (or out of range) gives `def`.
  std::int32_t ReadInteger(std::u16string_view key, std::int32_t def) const;
  // Read as an integer with default 1/0: 0 is false, any other number true.
  bool ReadBool(std::u16string_view key, bool def) const;
  // The stored protected form, or the value itself when it does not unprotect (a
  // password written in clear, or protected on another machine).
  std::u16string ReadPassword() const;
  // The password the service may use: the unprotected value, or a value written in clear
  // as it stands; nullopt for a value sealed under a machine key that is gone or replaced.
  std::optional<std::u16string> ReadUsablePassword() const;

  void WriteString(std::u16string_view key, std::u16string_view value) const;
  void WriteInteger(std::u16string_view key, std::int32_t value) const;
  void WriteBool(std::u16string_view key, bool value) const;
  // Protected for this machine and stored as Base64; an empty password as an empty value.
  void WritePassword(std::u16string_view password) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kivo::relay
