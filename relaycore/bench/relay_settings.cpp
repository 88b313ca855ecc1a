// relay-settings: writes and reads keys of the gateway group's setting.dat, the way the
// panel does, so that scripts can prepare an account (the password stored protected).
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/codepage/codepage.h"
#include "relaycore/settings.h"

namespace {

constexpr const char* kUsage = R"(Usage: relay-settings FILE [KEY=VALUE ...] [--password TEXT] [--show]

Writes each KEY=VALUE into section LOGIN of FILE (an INI file, created when missing);
--password stores TEXT protected for this machine (KIVO_MACHINE_DIR), as the panel
does. --show prints the eight keys as the service reads them (the password as "***"
when it is set, and whether it is stored protected).
)";

int Usage(const std::string& error) {
  std::cerr << "relay-settings: " << error << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using kivo::codepage::Utf16ToUtf8;
  using kivo::codepage::Utf8ToUtf16;
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 2) return Usage("no file");
  kivo::relay::SettingsFile file(argv[1]);
  bool show = false;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--show") {
        show = true;
      } else if (arg == "--password") {
        if (i + 1 >= argc) return Usage("--password needs a value");
        file.WritePassword(Utf8ToUtf16(argv[++i]));
      } else {
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) return Usage("not KEY=VALUE: " + arg);
        const std::u16string key = Utf8ToUtf16(arg.substr(0, eq));
        if (key == kivo::relay::keys::kPassword) return Usage("give the password with --password");
        file.WriteString(key, Utf8ToUtf16(arg.substr(eq + 1)));
      }
    }
    if (show) {
      const kivo::relay::TLoginInfo info = file.Load();
      const std::u16string stored = file.ReadString(kivo::relay::keys::kPassword, u"");
      std::cout << "SDK_SERVER_ADDR=" << Utf16ToUtf8(info.SdkServerAddr) << "\n"
                << "SDK_SERVER_PORT=" << info.SdkServerPort << "\n"
                << "SMS_SERVER_ADDR=" << Utf16ToUtf8(info.SmsServerAddr) << "\n"
                << "USERNAME=" << Utf16ToUtf8(info.UserName) << "\n"
                << "PASSWORD=" << (info.Password.empty() ? "" : "***")
                << (stored.empty() || stored == info.Password ? "" : " (stored protected)") << "\n"
                << "KIVONUMBER=" << Utf16ToUtf8(info.KivoNumber) << "\n"
                << "VALID=" << (info.Valid ? 1 : 0) << "\n"
                << "SHORT_NAME=" << Utf16ToUtf8(info.ShortName) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "relay-settings: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
