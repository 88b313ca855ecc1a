#pragma once
// Private-profile (INI file) functions with the behaviour of their Windows namesakes.
//
// Section and key names compare case-insensitively (ASCII). The file text is in the
// ANSI code page, or UTF-16LE when it begins with that byte-order mark; a write keeps
// the file's encoding, its comments, other keys and their order. A file without any
// write permission bit counts as read-only (as the read-only attribute does on Windows,
// for every account, root included): writes to it fail with EACCES. A file is used only
// when root may trust it (the shared-with-one-group policy of platform/fstrust): a regular
// file with one name, of root or the running user, that no one but its group may write. A
// link, a FIFO or a device in its place is never opened through nor waited on, and a file
// the policy refuses is not read (the default is given) nor written (ELOOP for a link,
// EINVAL for another kind of file, EACCES for an owner or mode the policy refuses).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::profile {

// GetPrivateProfileString: the value of section/key, else `def`; at most
// bufferChars - 1 characters are returned (260 -> values cut to 259).
std::u16string GetString(const std::filesystem::path& file, std::u16string_view section,
                         std::u16string_view key, std::u16string_view def,
                         std::size_t bufferChars = 260);

// GetPrivateProfileInt: `def` when the key is missing; otherwise the value's leading
// decimal number (optional sign, surrounding blanks skipped), 0 when it has none.
int GetInt(const std::filesystem::path& file, std::u16string_view section,
           std::u16string_view key, int def);

// Whether two section or key names name the same entry: blanks at their ends and ASCII
// case do not count, as in every lookup of these functions.
bool SameName(std::u16string_view a, std::u16string_view b);

// WritePrivateProfileString: creates file, section and key as needed and replaces only
// that key's value. Returns false on failure, with errno set. A new file is made 0640.
// The file is replaced atomically (new file and rename, mode, owner and group kept) where
// its folder allows that for the writer; otherwise, as the file's own permission is
// enough on Windows, it is rewritten in place, all or nothing (a write that fails, a full
// disk included, leaves the file as it was). A link in the file's place fails with ELOOP.
// A section, key or value holding CR or LF fails with EINVAL and writes nothing (it would
// add lines of its own). Writers of one folder take its lock in turn; one that waits for
// it longer than a bound fails with EWOULDBLOCK, the file unchanged.
bool WriteString(const std::filesystem::path& file, std::u16string_view section,
                 std::u16string_view key, std::u16string_view value);

// A write's failure (its errno) as text for a message; a write that gave up waiting for
// its folder's lock (EWOULDBLOCK: other writers, or anyone who can open the folder, held
// it too long) says so.
std::string ErrorText(int error);

// WritePrivateProfileStruct: each byte as two upper-case hex digits, then a checksum
// byte (sum of the bytes mod 256) in the same form. Fails as WriteString does for a
// section or key holding CR or LF.
bool WriteStruct(const std::filesystem::path& file, std::u16string_view section,
                 std::u16string_view key, const void* data, std::size_t size);

// GetPrivateProfileStruct: fills `data` with exactly `size` bytes; false when the key is
// missing, has the wrong length, a non-hex digit or a wrong checksum (data untouched).
bool GetStruct(const std::filesystem::path& file, std::u16string_view section,
               std::u16string_view key, void* data, std::size_t size);

}  // namespace kivo::profile
