#pragma once
// Binds the hosted library for one run: loads it, binds its two exports, asks it for
// its connection object, and on destruction hands the object back and unloads it.
// Failures go to the day log; no exception of the library leaves this class.
#include <string>

#include "platform/dynlib/dynlib.h"
#include "warden/ismsconn.h"

namespace kivo::warden {

class DllLoader {
 public:
  // `name`: the library's name in the ANSI code page, searched as programs search.
  explicit DllLoader(const std::string& name);
  ~DllLoader();
  DllLoader(const DllLoader&) = delete;
  DllLoader& operator=(const DllLoader&) = delete;

  // The connection object, null when the library could not be opened.
  ISmsConn* Conn() const { return conn_; }
  // Whether the library stays loaded (both exports bound).
  bool Loaded() const { return module_ != nullptr; }

 private:
  dynlib::Module module_ = nullptr;
  OpenKivoSmsConnFn open_ = nullptr;
  CloseKivoSmsConnFn close_ = nullptr;
  ISmsConn* conn_ = nullptr;
};

}  // namespace kivo::warden
