#include "warden/dllloader.h"

#include <iostream>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/textconv.h"
#include "warden/daylog/daylog.h"

namespace kivo::warden {
namespace {

using daylog::LogAt;
using daylog::LogLocation;

// Day-log texts are narrow, in the ANSI code page.
std::string Ansi(const char16_t* text) { return quotadb::WStringToString(text); }

}  // namespace

DllLoader::DllLoader(const std::string& name) {
  // The name is ANSI text, the file system's names are UTF-8.
  module_ = dynlib::LoadLibrary(codepage::Utf16ToUtf8(codepage::AnsiToUtf16(name)));
  if (module_ == nullptr) {
    // The day log's line says only that it failed; a refusal says why in the service log.
    if (const std::string refusal = dynlib::LastRefusal(); !refusal.empty())
      std::cerr << "Warden: " << refusal << std::endl;
    LogAt(LogLocation{"error", ".\\DllLoader", __LINE__},
          Ansi(u"装载[%s.dll]失败!请检查该文件是否存在").c_str(), name.c_str());
  } else {
    open_ = reinterpret_cast<OpenKivoSmsConnFn>(dynlib::GetProcAddress(module_, kOpenExportName));
    close_ = reinterpret_cast<CloseKivoSmsConnFn>(dynlib::GetProcAddress(module_, kCloseExportName));
    if (open_ != nullptr && close_ != nullptr) {
      try {
        conn_ = open_();
      } catch (...) {
        conn_ = nullptr;
        LogAt(LogLocation{"error", ".\\DllLoader", __LINE__}, Ansi(u"打开kivoconn出现错误!").c_str());
      }
      return;
    }
  }
  // A library without both exports is of no use: let it go again, silently.
  if (module_ != nullptr) dynlib::FreeLibrary(module_);
  module_ = nullptr;
  open_ = nullptr;
  close_ = nullptr;
}

DllLoader::~DllLoader() {
  if (conn_ != nullptr && close_ != nullptr) {
    try {
      close_(conn_);
    } catch (...) {
      LogAt(LogLocation{"error", ".\\DllLoader", __LINE__}, Ansi(u"关闭kivoconn出现错误!").c_str());
    }
  }
  conn_ = nullptr;
  if (module_ != nullptr) dynlib::FreeLibrary(module_);
}

}  // namespace kivo::warden
