#pragma once
// The control object behind ISmsControl. It holds nothing: each call makes its own
// KivoDbHelper, and no exception leaves it.
#include <string>

#include "quotaguard/ismscontrol.h"

namespace kivo::quotaguard {

class CSmsControl final : public ISmsControl {
 public:
  bool CanSend(const std::string& userName, int count) override;
  void RecordSms(int userId, const std::string& to, const std::string& from, const std::string& content,
                 const std::string& uniqueId) override;
};

}  // namespace kivo::quotaguard
