#pragma once
// The event log: each entry goes to syslog (facility LOG_DAEMON) and, when KIVO_EVENTLOG
// names a file, as one UTF-8 line "<yyyy-mm-dd hh:mm:ss> <source> <type> <text>" (local
// time; type "error", "warning" or "info"; line breaks in the text become blanks, other
// control characters "\xhh") appended to that file. The file is used only when it is a
// regular file (not a link, not a FIFO) of the program's user or root that others may not
// write; it is made 0640 when missing (its lines carry mobile numbers).
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::eventlog {

enum class Type : uint16_t { Error = 1, Warning = 2, Information = 4 };  // Windows' values

// Returns false when the file named by KIVO_EVENTLOG could not be written (syslog
// still got the entry).
bool Write(std::u16string_view source, Type type, std::u16string_view text);
bool Write(std::string_view source, Type type, std::string_view text);  // UTF-8

// The file named by KIVO_EVENTLOG, empty when unset (read at each call).
std::string FilePath();

}  // namespace kivo::eventlog
