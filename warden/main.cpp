// The program's arguments arrive as UTF-8 and go on as wide text, as wmain takes them.
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "warden/warden.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(kivo::codepage::Utf8ToUtf16(argv[i]));
  std::vector<char16_t*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return kivo::warden::wmain(argc, pointers.data());
}
