#pragma once
// The console's two process-wide locks around its slow list reads. Both are objects of
// static storage: made when the program starts, destroyed at its exit. Each is held only
// while its database read runs, and never together with another lock of the program.
#include "warden/daylog/daylog.h"

namespace kivo::quotadesk {

// Member loads of the permission dialogs run one at a time under it.
extern daylog::CriticalSection MemberListLock;
// History loads of the history dialogs run one at a time under it.
extern daylog::CriticalSection HistoryListLock;

}  // namespace kivo::quotadesk
