#pragma once
// Quotaguard loaded with dlopen: the two exports and one control object.
#include <memory>
#include <string>

#include "quotaguard/ismscontrol.h"

namespace kivo::quotacaller {

// The library, loaded from a path, with its two exports resolved.
class QuotaLibrary {
 public:
  // Null on failure, with the loader's text in `error`.
  static std::unique_ptr<QuotaLibrary> Load(const std::string& path, std::string& error);
  ~QuotaLibrary();
  QuotaLibrary(const QuotaLibrary&) = delete;
  QuotaLibrary& operator=(const QuotaLibrary&) = delete;

  OpenKivoSmsControlFn Open() const { return open_; }
  CloseKivoSmsControlFn Close() const { return close_; }

 private:
  QuotaLibrary() = default;
  void* handle_ = nullptr;
  OpenKivoSmsControlFn open_ = nullptr;
  CloseKivoSmsControlFn close_ = nullptr;
};

// One control object, released through the library's close export.
class SmsControl {
 public:
  explicit SmsControl(const QuotaLibrary& lib) : close_(lib.Close()), control_(lib.Open()()) {}
  ~SmsControl() { close_(control_); }
  SmsControl(const SmsControl&) = delete;
  SmsControl& operator=(const SmsControl&) = delete;

  ISmsControl* get() const { return control_; }
  ISmsControl* operator->() const { return control_; }

 private:
  CloseKivoSmsControlFn close_;
  ISmsControl* control_;
};

// The folder of the running program, with its trailing '/'.
std::string ProgramDir();

}  // namespace kivo::quotacaller
