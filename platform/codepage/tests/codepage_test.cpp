/*
 * Checks the conversions under the default GBK code page. It covers Chinese and ASCII round trips,
 * '?' for characters GBK lacks and for lone surrogates, and U+FFFD for invalid or truncated bytes.
 * It also covers embedded NULs, empty and long inputs, UTF-8 with four-byte sequences, and
 * concurrent use. Each test compares whole outputs, so a replacement that swallowed the input
 * after it would show as a mismatch.
 */
#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kivo::codepage;

namespace {
// "短信" in GBK: B6 CC D0 C5.
const std::string kDuanxinGbk = "\xB6\xCC\xD0\xC5";
}  // namespace

// Passes only when KIVO_ACP is unset for this run, since the name is read from that variable with
// GBK as the fallback.
TEST(Codepage, DefaultAnsiIsGbk) { EXPECT_EQ(AnsiName(), "GBK"); }

TEST(Codepage, GbkChineseRoundTrip) {
  EXPECT_EQ(AnsiToUtf16(kDuanxinGbk), u"短信");
  EXPECT_EQ(Utf16ToAnsi(u"短信"), kDuanxinGbk);
  std::u16string mixed = u"TavioKivo短信插件服务 v3.0：余额";
  EXPECT_EQ(AnsiToUtf16(Utf16ToAnsi(mixed)), mixed);
  EXPECT_EQ(Utf16ToAnsi(u"abc"), "abc");
}

TEST(Codepage, UnmappableBecomesQuestionMark) {
  // Emoji (surrogate pair) and a Thai letter: not in GBK.
  EXPECT_EQ(Utf16ToAnsi(u"a\U0001F600b"), "a?b");
  // The Thai letter alone becomes '?', and the Chinese character after it still encodes to its two
  // GBK bytes.
  EXPECT_EQ(Utf16ToAnsi(u"x\u0E01y短"), "x?y\xB6\xCC");
}

TEST(Codepage, LoneSurrogateToAnsiIsQuestionMark) {
  std::u16string s = u"a";
  s.push_back(0xD800);
  s += u"b";
  s.push_back(0xDC00);
  // The high surrogate is followed by 'b' rather than a low one, and the low surrogate has no high
  // before it; each becomes a single '?'.
  EXPECT_EQ(Utf16ToAnsi(s), "a?b?");
}

TEST(Codepage, InvalidGbkBytes) {
  // 0xFF starts no GBK sequence (0x80 is the euro sign, as in CP936); 0x81 followed
  // by a space is invalid.
  EXPECT_EQ(AnsiToUtf16(std::string("\x80")), u"\u20AC");
  EXPECT_EQ(AnsiToUtf16(std::string("a\xFF" "b")), u"a\uFFFDb");
  EXPECT_EQ(AnsiToUtf16(std::string("\xFF" "c")), u"\uFFFDc");
  // Only the lead byte is replaced: the space that made the pair invalid is decoded on its own and
  // kept.
  EXPECT_EQ(AnsiToUtf16(std::string("\x81 x")), u"\uFFFD x");
  // The rest of the input survives.
  EXPECT_EQ(AnsiToUtf16(std::string("\xFF") + kDuanxinGbk), u"\uFFFD短信");
}

TEST(Codepage, TruncatedDoubleByteAtEnd) {
  EXPECT_EQ(AnsiToUtf16(kDuanxinGbk + "\xB6"), u"短信\uFFFD");
  EXPECT_EQ(AnsiToUtf16(std::string("\xB6")), u"\uFFFD");
}

// The inputs are built with explicit lengths because a plain literal would end at the NUL; the
// conversions must use lengths, not terminators.
TEST(Codepage, EmbeddedNulsKept) {
  std::string a("a\0b", 3);
  std::u16string w(u"a\0b", 3);
  EXPECT_EQ(AnsiToUtf16(a), w);
  EXPECT_EQ(Utf16ToAnsi(w), a);
  EXPECT_EQ(Utf8ToUtf16(a), w);
  EXPECT_EQ(Utf16ToUtf8(w), a);
}

TEST(Codepage, EmptyInput) {
  EXPECT_EQ(AnsiToUtf16(""), u"");
  EXPECT_EQ(Utf16ToAnsi(u""), "");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  EXPECT_EQ(Utf16ToUtf8(u""), "");
}

TEST(Codepage, LongInputCrossesBuffers) {
  std::u16string big;
  // 5000 pairs give 10000 UTF-16 units; each Chinese character takes two GBK bytes and 'a' one, so
  // 5000 × 3 = 15000 bytes.
  for (int i = 0; i < 5000; ++i) big += u"短a";
  std::string ansi = Utf16ToAnsi(big);
  EXPECT_EQ(ansi.size(), 15000u);
  EXPECT_EQ(AnsiToUtf16(ansi), big);
}

TEST(Codepage, Utf8RoundTripWithFourByteChars) {
  std::string u8 = "A\xC3\xA9\xE7\x9F\xAD\xF0\x9F\x98\x80Z";  // A é 短 😀 Z
  std::u16string w = u"Aé短\U0001F600Z";
  EXPECT_EQ(Utf8ToUtf16(u8), w);
  ASSERT_EQ(w.size(), 6u);  // the emoji is a surrogate pair
  // U+1F600 minus 0x10000 is 0xF600; its top ten bits 0x3D give D800+3D = D83D, and its low ten
  // bits 0x200 give DC00+200 = DE00.
  EXPECT_EQ(w[3], 0xD83D);
  EXPECT_EQ(w[4], 0xDE00);
  EXPECT_EQ(Utf16ToUtf8(w), u8);
  EXPECT_EQ(Utf8ToUtf16("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
}

TEST(Codepage, Utf16LoneSurrogateToUtf8) {
  std::u16string s;
  s.push_back(0xDC00);
  s += u"x";
  s.push_back(0xD83D);  // high at the end
  EXPECT_EQ(Utf16ToUtf8(s), "?x?");
  std::u16string t;
  t.push_back(0xD83D);
  t += u"y";
  EXPECT_EQ(Utf16ToUtf8(t), "?y");
}

TEST(Codepage, InvalidUtf8) {
  EXPECT_EQ(Utf8ToUtf16("a\x80" "b"), u"a\uFFFDb");
  // Bytes that cannot start or continue a valid sequence each yield their own U+FFFD, while a
  // valid prefix cut short yields one.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");        // overlong
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(Utf8ToUtf16("\xE7\x9F"), u"\uFFFD");              // truncated at the end
  EXPECT_EQ(Utf8ToUtf16("\xE7\x9F" "a"), u"\uFFFDa");         // truncated, rest kept
  EXPECT_EQ(Utf8ToUtf16("\xF5\x80"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // > U+10FFFF
}

TEST(Codepage, ThreadSafe) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // 8 threads × 2000 rounds × 2 checks; the atomic counter lets a mismatch in any thread
        // reach the final check.
        if (AnsiToUtf16(kDuanxinGbk) != u"短信") ++failures;
        if (Utf16ToAnsi(u"短信") != kDuanxinGbk) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
