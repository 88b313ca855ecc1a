/*
 * Reads and writes keys of the LOGIN section through the profile INI layer. Reads never fail: a
 * missing key or a value that does not parse gives its default. Integers are parsed strictly.
 * Passwords are stored as Base64 of a machine-protected, low-byte-first UTF-16 form. Writes throw
 * a NamedFailure when the file cannot be written. ReadServiceShare, SaveChanged and
 * ReadAccountText use a "\n" default to tell a missing key from an empty one.
 */
#include "relaycore/settings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "build_settings.h"
#include "platform/codepage/codepage.h"
#include "platform/filelog/filelog.h"
#include "platform/profile/profile.h"
#include "platform/protect/protect.h"

namespace kivo::relay {

namespace {

// Room for a protected password's Base64 text; the INI layer cuts longer values.
constexpr std::size_t kValueBufferChars = 2048;

// Accepts only ASCII decimal digits with one optional leading sign: "+12" gives 12 and "-5" gives
// -5. "12a", "+-5", an empty or sign-only text, a non-ASCII unit or a value outside int32 give
// nullopt.
std::optional<std::int32_t> ParseDecimal(std::u16string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    // A unit above 0x7F cannot be a digit, and narrowing it could alias an ASCII byte.
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  std::size_t start = 0;
  // std::from_chars does not take a '+', so it is skipped here.
  if (!ascii.empty() && ascii[0] == '+') start = 1;
  if (start == ascii.size()) return std::nullopt;
  std::int32_t value = 0;
  const char* first = ascii.data() + start;
  const char* last = ascii.data() + ascii.size();
  const auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  // from_chars accepts the '-' left after a skipped '+', so without this check "+-5" would parse
  // as -5.
  if (start == 1 && ascii.size() > 1 && ascii[1] == '-') return std::nullopt;
  return value;
}

}  // namespace

std::u16string DefaultGatewayHost() { return KIVO_DEFAULT_GATEWAY_HOST; }

std::filesystem::path DefaultSettingsPath() {
  std::error_code ec;
  // The link target of /proc/self/exe is the running program; when it cannot be read, the current
  // directory is used.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / "setting.dat";
}

// Every key falls back to its default: kDefaultSdkServerAddr, the build-time gateway host and
// VALID true among them.
TLoginInfo SettingsFile::Load(bool* passwordUnreadable) const {
  TLoginInfo info;
  info.SdkServerAddr = ReadString(keys::kSdkServerAddr, kDefaultSdkServerAddr);
  info.SdkServerPort = ReadInteger(keys::kSdkServerPort, kDefaultSdkServerPort);
  info.SmsServerAddr = ReadString(keys::kSmsServerAddr, DefaultGatewayHost());
  info.UserName = ReadString(keys::kUserName, u"");
  const auto password = ReadUsablePassword();
  info.Password = password.value_or(u"");
  // True only when ReadUsablePassword gave nullopt; Password is then empty.
  if (passwordUnreadable != nullptr) *passwordUnreadable = !password;
  info.KivoNumber = ReadString(keys::kKivoNumber, u"");
  info.Valid = ReadBool(keys::kValid, true);
  info.ShortName = ReadString(keys::kShortName, u"");
  return info;
}

// Writes only the three service keys, leaving the account keys as the file holds them; a throwing
// write leaves earlier keys already written.
void SettingsFile::Save(const TLoginInfo& info) const {
  WriteString(keys::kKivoNumber, info.KivoNumber);
  WriteBool(keys::kValid, info.Valid);
  WriteString(keys::kShortName, info.ShortName);
}

namespace {

// No value holds a line break, so this default tells a missing key from any value.
constexpr std::u16string_view kMissing = u"\n";

std::u16string BoolText(bool value) { return value ? u"1" : u"0"; }

}  // namespace

// Getting the "\n" default back means the key is absent, since no stored value holds a line break.
SettingsFile::ServiceShare SettingsFile::ReadServiceShare() const {
  const auto text = [this](std::u16string_view key) -> std::optional<std::u16string> {
    std::u16string value = ReadString(key, kMissing);
    if (value == kMissing) return std::nullopt;
    return value;
  };
  return ServiceShare{text(keys::kKivoNumber), text(keys::kValid), text(keys::kShortName)};
}

void SettingsFile::SaveChanged(const TLoginInfo& info, ServiceShare& known) const {
  const auto save = [this](std::u16string_view key, const std::u16string& value,
                           std::optional<std::u16string>& onFile) {
    // nullopt (missing) never equals a value, so a missing key is always written.
    if (onFile == value) return;
    WriteString(key, value);
    // Updated only after WriteString returned, so a throwing write leaves `known` as it was.
    onFile = value;
  };
  save(keys::kKivoNumber, info.KivoNumber, known.KivoNumber);
  save(keys::kValid, BoolText(info.Valid), known.Valid);
  save(keys::kShortName, info.ShortName, known.ShortName);
}

// Each key's text is followed by a newline, and a missing key reads as "\n": all three missing
// gives six newlines, all three empty gives three.
std::u16string SettingsFile::ReadAccountText() const {
  std::u16string text;
  for (const auto key : {keys::kSmsServerAddr, keys::kUserName, keys::kPassword})
    (text += ReadString(key, kMissing)) += u'\n';
  return text;
}

std::u16string SettingsFile::ReadString(std::u16string_view key, std::u16string_view def) const {
  return profile::GetString(path_, keys::kSection, key, def, kValueBufferChars);
}

std::int32_t SettingsFile::ReadInteger(std::u16string_view key, std::int32_t def) const {
  // The empty default fails ParseDecimal, so a missing key also falls back to `def`.
  return ParseDecimal(ReadString(key, u"")).value_or(def);
}

bool SettingsFile::ReadBool(std::u16string_view key, bool def) const {
  // A missing or unparsable VALID gives def as 1 or 0; "2" or "-1" read as true.
  return ReadInteger(key, def ? 1 : 0) != 0;
}

namespace {

struct StoredPassword {
  std::u16string text;                    // the value as stored
  std::optional<std::u16string> clear;    // unprotected; none when it does not unprotect
  bool sealed = false;                    // it has the sealed form
};

// Decodes the stored text as Base64 of its UTF-8 form, then unprotects it; text that is not Base64
// or decodes to nothing is neither sealed nor clear.
StoredPassword Unseal(std::u16string stored) {
  StoredPassword result{std::move(stored), std::nullopt, false};
  const auto sealed = protect::Base64Decode(codepage::Utf16ToUtf8(result.text));
  if (!sealed || sealed->empty()) return result;
  // Set before unprotecting, so a sealed value whose key is gone is still known to be sealed.
  result.sealed = protect::LooksSealed(*sealed);
  const auto clear = protect::Unprotect(*sealed);
  // An odd byte count cannot be UTF-16, so such a value has no clear form.
  if (!clear || clear->size() % 2 != 0) return result;
  std::u16string password(clear->size() / 2, u'\0');
  for (std::size_t i = 0; i < password.size(); ++i) {
    // Low byte first, the inverse of WritePassword: bytes {0x41, 0x00} give u"A".
    password[i] = static_cast<char16_t>((*clear)[2 * i] | ((*clear)[2 * i + 1] << 8));
  }
  result.clear = std::move(password);
  return result;
}

}  // namespace

std::u16string SettingsFile::ReadPassword() const {
  StoredPassword stored = Unseal(ReadString(keys::kPassword, u""));
  // The clear password when it unprotects, otherwise the stored text unchanged.
  return stored.clear ? std::move(*stored.clear) : std::move(stored.text);
}

std::optional<std::u16string> SettingsFile::ReadUsablePassword() const {
  StoredPassword stored = Unseal(ReadString(keys::kPassword, u""));
  if (stored.clear) return std::move(stored.clear);
  // A sealed value that does not unprotect is no password; a value that is not sealed is taken as
  // a password stored in clear.
  if (stored.sealed) return std::nullopt;
  return std::move(stored.text);
}

void SettingsFile::WriteString(std::u16string_view key, std::u16string_view value) const {
  if (!profile::WriteString(path_, keys::kSection, key, value)) {
    // errno is saved at once, before building the message can change it.
    const int err = errno;
    throw filelog::NamedFailure(
        "EIniFileException",
        "Unable to write to " + path_.string() + ": " + profile::ErrorText(err));
  }
}

void SettingsFile::WriteInteger(std::u16string_view key, std::int32_t value) const {
  const std::string digits = std::to_string(value);
  // to_string yields only ASCII digits and '-', so widening byte by byte is exact.
  WriteString(key, std::u16string(digits.begin(), digits.end()));
}

void SettingsFile::WriteBool(std::u16string_view key, bool value) const {
  WriteString(key, BoolText(value));
}

void SettingsFile::WritePassword(std::u16string_view password) const {
  // An empty password is stored as an empty value without going through Protect.
  if (password.empty()) {
    WriteString(keys::kPassword, u"");
    return;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(password.size() * 2);
  for (char16_t c : password) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  const auto sealed = protect::Protect(bytes);
  if (!sealed) {
    // Never fall back to storing the password in clear.
    throw filelog::NamedFailure("EOSError", "The password could not be protected");
  }
  // Base64 text is ASCII, so each char widens to one UTF-16 unit.
  const std::string text = protect::Base64Encode(*sealed);
  WriteString(keys::kPassword, std::u16string(text.begin(), text.end()));
}

}  // namespace kivo::relay
