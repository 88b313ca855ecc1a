#pragma once
// Loading of shared libraries by name, with the search the Windows loader applies to
// programs: a bare name is looked for in the folder of the running executable first,
// then where the system's dynamic loader looks by default (LD_LIBRARY_PATH, the cache,
// the system folders). A name whose last part has no extension gets ".so"; a trailing
// dot means "no extension" and is dropped. A name holding a '/' is loaded as given.
//
// Names and paths are native file-system bytes (UTF-8 here). Symbols resolve at load
// time (as imports do on Windows), and the library's symbols stay private to it.
#include <string>

namespace kivo::dynlib {

using Module = void*;

// Full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();
// The executable's folder with its trailing '/'; empty when unknown.
std::string ExecutableDir();

// The file name the loader looks for: `name` with ".so" added when it has no extension.
std::string FileNameFor(const std::string& name);

// LoadLibrary: null on failure (LastError tells why).
Module LoadLibrary(const std::string& name);
// The same with `appDir` searched first in place of the executable's folder.
Module LoadLibrary(const std::string& name, const std::string& appDir);

// GetProcAddress: null when the library has no such symbol.
void* GetProcAddress(Module module, const char* symbol);

// FreeLibrary: false for a null module or when the system refuses.
bool FreeLibrary(Module module);

// The calling thread's text of the last failure of the calls above; empty after success.
std::string LastError();

// When the calling thread's last LoadLibrary refused a file another user could have
// replaced: the same text as LastError. Empty otherwise.
std::string LastRefusal();

}  // namespace kivo::dynlib
