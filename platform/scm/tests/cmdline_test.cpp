/*
 * Table-driven tests of SplitCommandLine. Each Case pairs a UTF-16 line with the exact words it
 * must split into, and the case's name becomes the test's name. The cases cover blanks, quoted
 * program paths whose backslashes stay as written, runs of backslashes before a quote, doubled and
 * unclosed quotes, and non-ASCII text.
 */
#include "platform/scm/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// name must suit a test name, since the name generator below returns it unchanged.
struct Case {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> words;
};

class SplitCommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(SplitCommandLineTest, SplitsAsWindows) {
    EXPECT_EQ(kivo::scm::SplitCommandLine(GetParam().line), GetParam().words);
}

// The backslash cases, traced: in EvenBackslashesBeforeQuote, two backslashes then a quote give
// one backslash, and the quote opens quoting, so the word is a\b c. In OddBackslashesBeforeQuote,
// three backslashes then a quote give one backslash and a literal quote, so the word is a\"b.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandLineTest,
    ::testing::Values(
        Case{"Empty", u"", {}},
        Case{"Blanks", u"   \t ", {}},
        Case{"BarePath", u"/opt/warden", {u"/opt/warden"}},
        Case{"QuotedPathWithSpace", u"\"/opt/kivo sms/Warden\" smsconn.so", {u"/opt/kivo sms/Warden", u"smsconn.so"}},
        Case{"ManyBlanks", u"  prog   a\tb  ", {u"prog", u"a", u"b"}},
        // The program name knows no escapes.
        Case{"ProgramKeepsBackslash", u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
        Case{"QuotedArgument", u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
        Case{"QuotesInsideWord", u"prog a\"b c\"d", {u"prog", u"ab cd"}},
        Case{"PlainBackslashes", u"prog a\\\\b", {u"prog", u"a\\\\b"}},
        Case{"EscapedQuote", u"prog a\\\"b", {u"prog", u"a\"b"}},
        Case{"EvenBackslashesBeforeQuote", u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},
        Case{"OddBackslashesBeforeQuote", u"prog a\\\\\\\"b", {u"prog", u"a\\\"b"}},
        Case{"EmptyQuoted", u"prog \"\"", {u"prog", u""}},
        Case{"DoubledQuoteInside", u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
        Case{"OpenQuoteRunsToEnd", u"prog \"open quote", {u"prog", u"open quote"}},
        Case{"ServiceSwitch", u"prog /startedbyscm:1A2B3C4D-5E6F7A8B", {u"prog", u"/startedbyscm:1A2B3C4D-5E6F7A8B"}},
        Case{"Chinese", u"\"/usr/bin/服务\" 短信", {u"/usr/bin/服务", u"短信"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
