#pragma once
// MD5 message digest (RFC 1321). The console stores the gateway password only as this
// digest of its bytes in the ANSI code page.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::quotadesk {

// Working context, laid out as in the RFC's reference code.
struct Md5Context {
  uint32_t state[4];      // A, B, C, D
  uint32_t count[2];      // message length in bits, low word first
  unsigned char buffer[64];
};

// Appends the 16 digest bytes of `input` to `output` (earlier content stays in front).
void Md5Digest(const std::vector<char>& input, std::vector<unsigned char>& output);

// Sets the RFC's initial state and a zero count.
void Md5Init(Md5Context& context);
// Feeds `count` bytes; complete 64-byte blocks are transformed at once.
void Md5Update(Md5Context& context, const unsigned char* input, std::size_t count);
// Pads, appends the bit count, writes the digest and clears the context.
void Md5Final(unsigned char digest[16], Md5Context& context);
// The block function over one 64-byte block.
void Md5Transform(uint32_t state[4], const unsigned char block[64]);

}  // namespace kivo::quotadesk
