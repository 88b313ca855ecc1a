// MD5 against RFC 1321's test suite and the padding and block boundaries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quotadesk/md5.h"

namespace kivo::quotadesk {
namespace {

// Formats each byte as two lowercase hex digits, so 0x0a becomes "0a". The three-byte buffer holds
// the two digits plus snprintf's terminator.
std::string Hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Copies the message into the vector<char> that Md5Digest takes and starts from an empty output.
// Md5Digest appends to its output (see EarlierOutputStaysInFront), so the result here is only the
// sixteen digest bytes.
std::string DigestHex(const std::string& message) {
  std::vector<unsigned char> out;
  Md5Digest(std::vector<char>(message.begin(), message.end()), out);
  return Hex(out);
}

struct Case {
  std::string message;
  const char* digest;
};

TEST(Md5, Rfc1321TestSuite) {
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Streaming the message into the failure text tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(DigestHex(c.message), c.digest) << '"' << c.message << '"';
}

// The lengths sit around the 64-byte block. 55 is the longest message whose padding byte and
// 8-byte length still fit in one block (55 + 1 + 8 = 64), and 56 needs a second block. 63, 64 and
// 65 straddle one block edge, and 128 is exactly two blocks.
TEST(Md5, PaddingAndBlockBoundaries) {
  const Case cases[] = {
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestHex(c.message), c.digest) << c.message.size() << " bytes";
}

// Bytes of 0x80 and above are negative where char is signed; these digests only match if each byte
// enters the hash as 0x80..0xff.
TEST(Md5, HighBytesAreDigestedAsUnsignedValues) {
  EXPECT_EQ(DigestHex("\x80\xff\xd6\xd0"), "00f362a88441b538ce7ffe4cd5ff6866");
  EXPECT_EQ(DigestHex("\xc3\xdc\xc2\xeb"), "d2293e30f0c964c5f6242486aa8a483c");  // "密码" in GBK
}

TEST(Md5, UpdateInPiecesEqualsOneUpdate) {
  const std::string message(200, 'x');
  // The splits fall on the first byte, around the 64-byte edge of a buffered block (55, 63, 64,
  // 65, 127) and just before the last byte. This makes Md5Update both carry a partial block over
  // and complete one.
  for (std::size_t split : {1u, 55u, 63u, 64u, 65u, 127u, 199u}) {
    Md5Context context;
    Md5Init(context);
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    Md5Update(context, bytes, split);
    Md5Update(context, bytes + split, message.size() - split);
    unsigned char digest[16];
    Md5Final(digest, context);
    EXPECT_EQ(Hex(std::vector<unsigned char>(digest, digest + 16)), DigestHex(message)) << split;
    // The context is cleared after the final step.
    const Md5Context zero{};
    // Comparing raw bytes with a value-initialised context fails on any field left non-zero.
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
  }
}

TEST(Md5, EarlierOutputStaysInFront) {
  std::vector<unsigned char> out{0xAA, 0xBB};
  Md5Digest(std::vector<char>{'a', 'b', 'c'}, out);
  // 18 = the two bytes already present + 16 digest bytes; the digest is appended, not written over
  // them.
  ASSERT_EQ(out.size(), 18u);
  EXPECT_EQ(Hex(out), "aabb900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace kivo::quotadesk
