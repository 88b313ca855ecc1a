#pragma once
// The contract between Quotaguard (libQuotaguard.so) and the program that loads it.
//
// The caller resolves the two exports by name, creates a control object with
// OpenKivoSmsControl and releases it only through CloseKivoSmsControl. Texts are narrow
// strings in the system's ANSI code page; the caller must be built against the same C++
// standard library as Quotaguard, since std::string crosses the boundary by reference.
// No operation throws; every one may be called from any thread, also on one object.
#include <string>

// The caller's view of the object: exactly these two virtual slots, in this order.
class ISmsControl {
 public:
  // True when the user (account name) may send `count` SMS now.
  virtual bool CanSend(const std::string& userName, int count) = 0;
  // Records one SMS that was sent by the user with this id.
  virtual void RecordSms(int userId, const std::string& to, const std::string& from, const std::string& content,
                         const std::string& uniqueId) = 0;

 protected:
  // Not virtual, so the table holds only the two slots; the caller never deletes.
  ~ISmsControl() = default;
};

extern "C" {
// A new control object, or null when there is no memory for it.
using OpenKivoSmsControlFn = ISmsControl* (*)();
// Releases an object of OpenKivoSmsControl; null is ignored.
using CloseKivoSmsControlFn = void (*)(ISmsControl* control);
}

// The export names, for dlsym.
inline constexpr const char* kOpenKivoSmsControl = "OpenKivoSmsControl";
inline constexpr const char* kCloseKivoSmsControl = "CloseKivoSmsControl";
