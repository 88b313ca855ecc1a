#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include "platform/fstrust/fstrust.h"

namespace kivo::dynlib {
namespace {

thread_local std::string t_lastError;
thread_local std::string t_lastRefusal;

void SetError(std::string text) { t_lastError = std::move(text); }

void SetDlError(const char* fallback) {
  const char* text = ::dlerror();
  SetError(text != nullptr ? text : fallback);
}

}  // namespace

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

std::string FileNameFor(const std::string& name) {
  std::size_t slash = name.find_last_of('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot < start) return name + ".so";
  // A trailing dot asks for the name exactly as written, without an extension.
  if (dot == name.size() - 1 && dot > start) return name.substr(0, dot);
  return name;
}

Module LoadLibrary(const std::string& name) { return LoadLibrary(name, ExecutableDir()); }

Module LoadLibrary(const std::string& name, const std::string& appDir) {
  t_lastRefusal.clear();
  if (name.empty() || name.find('\0') != std::string::npos) {
    SetError("invalid library name");
    return nullptr;
  }
  const std::string file = FileNameFor(name);
  std::string target = file;
  if (file.find('/') == std::string::npos && !appDir.empty()) {
    std::string candidate = appDir;
    if (candidate.back() != '/') candidate += '/';
    candidate += file;
    // The application's folder wins; a file there that fails to load is not skipped.
    if (::access(candidate.c_str(), F_OK) == 0) target = candidate;
  }
  // Loading runs the library's code with our rights: only a file no one else could have
  // replaced. The system's own search (a bare name not in the application's folder) is the
  // dynamic loader's, over root's folders and the environment the process was given.
  if (target.find('/') != std::string::npos) {
    if (std::string problem = fstrust::ProgramProblem(target, ::geteuid()); !problem.empty()) {
      t_lastRefusal = "refusing to load " + target + ": " + problem;
      SetError(t_lastRefusal);
      return nullptr;
    }
  }
  ::dlerror();
  Module module = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    SetDlError("the library cannot be loaded");
    return nullptr;
  }
  SetError(std::string());
  return module;
}

void* GetProcAddress(Module module, const char* symbol) {
  if (module == nullptr || symbol == nullptr) {
    SetError("invalid module or symbol");
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    SetDlError("no such symbol");
    return nullptr;
  }
  SetError(std::string());
  return address;
}

bool FreeLibrary(Module module) {
  if (module == nullptr) {
    SetError("invalid module");
    return false;
  }
  ::dlerror();
  if (::dlclose(module) != 0) {
    SetDlError("the library cannot be unloaded");
    return false;
  }
  SetError(std::string());
  return true;
}

std::string LastError() { return t_lastError; }

std::string LastRefusal() { return t_lastRefusal; }

}  // namespace kivo::dynlib
