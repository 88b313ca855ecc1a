// A process whose ANSI code page needs three bytes for a Chinese character.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/codepage/codepage.h"
#include "warden/daylog/daylog.h"

using namespace kivo::daylog;

// With a UTF-8 ANSI code page, one wide character becomes three bytes. A one-character text and a
// four-character text must both reach the file whole.
TEST(DayLogUtf8Acp, TextOfAnyLengthIsWrittenWhole) {
  // The expected bytes below hold only for this code page, so the test stops here otherwise.
  ASSERT_EQ(kivo::codepage::AnsiName(), "UTF-8");
  FileLogger writer(std::string(std::getenv("KIVO_EXE_DIR")) + "/prog", std::time(nullptr));
  EXPECT_TRUE(writer.WriteW(u"中"));
  EXPECT_TRUE(writer.WriteW(u"中文中文"));
  std::ifstream in(writer.path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string got = ss.str();
  EXPECT_NE(got.find("]-\xE4\xB8\xAD\r\n"), std::string::npos);
  EXPECT_NE(got.find("]-\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\r\n"), std::string::npos);
  // An empty message after the stamp would mean the converted text was dropped.
  EXPECT_EQ(got.find("]-\r\n"), std::string::npos);
}
