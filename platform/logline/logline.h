#pragma once
// One rule for every log writer: an entry stays one line and carries no terminal control.
#include <string>
#include <string_view>

namespace kivo::logline {

// `text` with CR and LF written as "\r" and "\n" and every other control character (below
// 0x20 but TAB, and DEL) as "\x" and two lower-case hex digits, so that no one can add a
// line of their own or send a terminal a control sequence (ESC) through a logged text.
// Works on UTF-8 and on the ANSI code pages alike: no byte of a multi-byte character lies
// in those ranges.
std::string Escape(std::string_view text);

}  // namespace kivo::logline
