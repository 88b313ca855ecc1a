/*
 * Defines the two list locks the dialogs' workers share.
 */
#include "quotadesk/dialogs/dialoglocks.h"

namespace kivo::quotadesk {

daylog::CriticalSection MemberListLock;
daylog::CriticalSection HistoryListLock;

}  // namespace kivo::quotadesk
