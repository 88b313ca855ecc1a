// Prints the Access functions file this program loaded from beside itself (nothing when it
// loaded none): the test copies it where another user could have planted the file.
#include <cstdio>

#include "quotadesk/quotadb/settings.h"

int main() {
  std::printf("%s", kivo::quotadb::LoadAccessFunctions().c_str());
  return 0;
}
