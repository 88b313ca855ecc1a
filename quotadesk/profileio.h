#pragma once
// The profile calls of the console on narrow (ANSI) names and paths.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kivo::quotadesk {

// A narrow ANSI path as a file-system path.
std::filesystem::path AnsiPath(const std::string& path);

// GetPrivateProfileStringW with a 260-character buffer, as narrow ANSI text.
std::string ReadProfileText(const std::string& iniPath, const std::string& section,
                            const std::string& key, const std::string& def);
bool WriteProfileText(const std::string& iniPath, const std::string& section,
                      const std::string& key, const std::string& value);

}  // namespace kivo::quotadesk
