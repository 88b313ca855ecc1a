// Loads the library named by argv[1] the way programs do and prints its probe value,
// or "error: <text>" when it cannot be loaded.
#include <cstdio>

#include "platform/dynlib/dynlib.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kivo::dynlib::Module module = kivo::dynlib::LoadLibrary(argv[1]);
  if (module == nullptr) {
    std::printf("error: %s\n", kivo::dynlib::LastError().c_str());
    return 1;
  }
  auto probe = reinterpret_cast<int (*)()>(kivo::dynlib::GetProcAddress(module, "DynlibProbeValue"));
  if (probe == nullptr) return 3;
  std::printf("%d\n", probe());
  kivo::dynlib::FreeLibrary(module);
  return 0;
}
