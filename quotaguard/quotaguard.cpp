// Quotaguard's exports and its application object.
#include <new>

#include "quotaguard/ismscontrol.h"
#include "quotaguard/smscontrol.h"

#define QUOTAGUARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace kivo::quotaguard {

// The library's application object: made when the library is loaded, destroyed when it
// is unloaded. It takes no part in the quota logic.
class CQuotaControlApp {
 public:
  CQuotaControlApp() { InitInstance(); }
  CQuotaControlApp(const CQuotaControlApp&) = delete;
  CQuotaControlApp& operator=(const CQuotaControlApp&) = delete;

  // The day log's lock is a static object of this library, set up with it; its writer
  // is made by the first line.
  bool InitInstance() { return true; }
};

namespace {
CQuotaControlApp theApp;
}  // namespace

}  // namespace kivo::quotaguard

QUOTAGUARD_EXPORT ISmsControl* OpenKivoSmsControl() noexcept {
  return new (std::nothrow) kivo::quotaguard::CSmsControl();
}

QUOTAGUARD_EXPORT void CloseKivoSmsControl(ISmsControl* control) noexcept {
  // Every object comes from OpenKivoSmsControl, so it is a CSmsControl; deleting it as
  // such frees it without a virtual destructor in the caller's view.
  delete static_cast<kivo::quotaguard::CSmsControl*>(control);
}
