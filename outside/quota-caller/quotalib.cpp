/*
 * Loads the quota library with dlopen, resolves its open and close exports, and finds the running
 * program's folder through /proc/self/exe.
 */
#include "outside/quota-caller/quotalib.h"

#include <dlfcn.h>
#include <unistd.h>

namespace kivo::quotacaller {

std::unique_ptr<QuotaLibrary> QuotaLibrary::Load(const std::string& path, std::string& error) {
  // A bare file name means the current folder, not the loader's search path.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  std::unique_ptr<QuotaLibrary> lib(new QuotaLibrary());
  // RTLD_NOW resolves every symbol at load, so unresolved ones fail here; RTLD_LOCAL keeps the
  // library's symbols out of later lookups.
  lib->handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle_) {
    const char* text = dlerror();
    error = text ? text : "cannot load " + file;
    return nullptr;
  }
  lib->open_ = reinterpret_cast<OpenKivoSmsControlFn>(dlsym(lib->handle_, kOpenKivoSmsControl));
  lib->close_ = reinterpret_cast<CloseKivoSmsControlFn>(dlsym(lib->handle_, kCloseKivoSmsControl));
  // Returning null destroys lib, whose destructor closes the handle that was already opened.
  if (!lib->open_ || !lib->close_) {
    error = file + ": " + kOpenKivoSmsControl + " or " + kCloseKivoSmsControl + " is missing";
    return nullptr;
  }
  return lib;
}

QuotaLibrary::~QuotaLibrary() {
  if (handle_) dlclose(handle_);
}

std::string ProgramDir() {
  char buffer[4096];
  // readlink adds no terminator, so the length n bounds the string; on failure the current folder
  // is used instead.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "./";
  std::string path(buffer, static_cast<std::size_t>(n));
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace kivo::quotacaller
