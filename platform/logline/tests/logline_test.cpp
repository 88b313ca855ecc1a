/*
 * Checks Escape against a table of inputs and their expected output. The table covers line breaks,
 * ESC, NUL and DEL, and tabs, which stay. It also covers multi-byte text and text that only looks
 * like an escape.
 */
#include "platform/logline/logline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::logline::Escape;

TEST(LogLineEscape, ControlCharactersAreEscapedOthersKept) {
  struct Case {
    std::string text, written;
  };
  // The NUL row is built with an explicit length of 9, because a plain literal would end at its
  // NUL.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"\xe7\x9f\xad\xe4\xbf\xa1", "\xe7\x9f\xad\xe4\xbf\xa1"},  // UTF-8 multi-byte: untouched
      {"\xb6\xcc\xd0\xc5", "\xb6\xcc\xd0\xc5"},                  // GBK double bytes: untouched
      {"\\x1b as typed", "\\x1b as typed"},
  };
  // Streaming the expected text makes a failure name its row.
  for (const Case& c : cases) EXPECT_EQ(Escape(c.text), c.written) << c.written;
}

}  // namespace
