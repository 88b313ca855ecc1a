#pragma once
// Small stateless helpers of the gateway service: message ids, history time stamps and
// the texts of send results. Safe to call from any thread.
#include <cstdint>
#include <string>

namespace kivo::relay {

// A new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex); empty when
// the system gives none.
std::u16string NewGuidText();

// Days since 1899-12-30 00:00 with the time of day as the fraction.
using TDateTime = double;

// The current local wall-clock time, to the millisecond.
TDateTime NowLocal();

// Seconds from 1970-01-01 00:00:00 to the moment, both local wall-clock time (no zone or
// daylight correction); rounds half to even.
std::int64_t DateTimeToUnixSeconds(TDateTime moment);

// The user-facing text of a send result code; every code other than 0..4 is "unknown".
std::u16string SendResultText(std::int32_t code);

}  // namespace kivo::relay
