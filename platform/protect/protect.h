#pragma once
// Machine-scope data protection (the CryptProtectData / CryptUnprotectData pair with
// CRYPTPROTECT_LOCAL_MACHINE) and Base64.
//
// Data are sealed with libsodium's authenticated encryption under a per-machine key kept
// in KIVO_MACHINE_DIR (default /var/lib/kivo), made on first use (the folder 0770, the
// folders made above it 0755, the key 0640 with the folder's group). Unprotect fails for
// data protected on another machine or altered in any way. A key folder, or a folder
// above it, or a key that belongs to a user other than root or the running user, or that
// others may write, is refused: both calls fail then. A key others may read is narrowed
// (0640) when it is the running user's, else refused; a refused key is named in the event
// log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::protect {

std::optional<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> Unprotect(std::span<const std::uint8_t> sealed);
// Whether `data` has the form Protect gives, whatever key sealed it: a value that does but
// does not unprotect was sealed under a machine key that is gone or was replaced.
bool LooksSealed(std::span<const std::uint8_t> data);
// The folder of the machine key, for messages.
std::string MachineKeyFolder();

// RFC 4648, standard alphabet, padded. Decode rejects anything else (no blanks).
std::string Base64Encode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace kivo::protect
