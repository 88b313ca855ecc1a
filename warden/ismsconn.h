#pragma once
// What Warden requires of the library it hosts: two exports with C linkage and the
// connection object that the first of them returns.
//
//   ISmsConn* OpenKivoSmsConn();            the object, or null
//   void CloseKivoSmsConn(ISmsConn* conn);  hands the object back to the library
//
// The object belongs to the library. Its table of virtual operations holds exactly
// Start and Stop, in this order; the destructor is not virtual and not public, so the
// host can never delete the object itself.

namespace kivo::warden {

class ISmsConn {
 public:
  // True when the library is running.
  virtual bool Start() = 0;
  virtual void Stop() = 0;

 protected:
  ~ISmsConn() = default;
};

using OpenKivoSmsConnFn = ISmsConn* (*)();
using CloseKivoSmsConnFn = void (*)(ISmsConn*);

inline constexpr const char* kOpenExportName = "OpenKivoSmsConn";
inline constexpr const char* kCloseExportName = "CloseKivoSmsConn";

}  // namespace kivo::warden
