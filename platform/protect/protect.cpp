#include "platform/protect/protect.h"

#include <sodium.h>

#include "platform/eventlog/eventlog.h"
#include "platform/fstrust/fstrust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::protect {
namespace {

// Sealed layout: magic, version, nonce, secretbox (MAC + cipher text).
constexpr std::uint8_t kMagic[] = {'K', 'V', 'M', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = sizeof(kMagic) + 1;
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMinSealed = kHeaderSize + kNonceSize + crypto_secretbox_MACBYTES;
constexpr char kKeyFileName[] = "machine.key";

static_assert(kKeySize == 32);

// The only place the machine folder is read from the environment.
std::filesystem::path MachineDir() {
  const char* dir = std::getenv("KIVO_MACHINE_DIR");
  return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir)
                                          : std::filesystem::path("/var/lib/kivo");
}

bool SodiumReady() { return sodium_init() >= 0; }

// Key bytes that are wiped when they go out of scope.
class Key {
 public:
  Key() = default;
  ~Key() { sodium_memzero(bytes_, sizeof bytes_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[kKeySize] = {};
};

bool ReadAll(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* in, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, in + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class LoadResult { kLoaded, kMissing, kBad };

// The key's folder: root's or the running user's, and written by no one else but its
// group (the administrators), nor swappable through a folder above it.
constexpr fstrust::Rules kFolderRules = fstrust::CheckingAbove(fstrust::policy::kSharedWithGroup);
// The key: root's or the running user's, written by no one else. Others may not read it
// either: a key of our own that they may (left so by an earlier install or a copy by
// hand) is narrowed first; one we cannot narrow is refused.
constexpr fstrust::Rules kKeyRules = fstrust::policy::kRootTrusts;

// Says why the key at `path` was refused, where an administrator looks.
void ReportRefusedKey(const std::string& path, const std::string& reason) {
  eventlog::Write(std::string_view("KivoProtect"), eventlog::Type::Error,
                  "the machine key " + path + " is not used: " + reason);
}

// A key file of any other size or kind is refused rather than replaced: replacing it
// would make everything sealed under it unreadable.
LoadResult LoadKey(int dirFd, const std::string& dirPath, Key& key) {
  const std::string path = dirPath + "/" + kKeyFileName;
  const fstrust::Opened file = fstrust::OpenFile(dirFd, kKeyFileName, O_RDONLY, 0, kKeyRules);
  if (!file) {
    if (file.reason.empty()) return LoadResult::kMissing;
    ReportRefusedKey(path, file.reason);
    return LoadResult::kBad;
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(kKeySize))
    return LoadResult::kBad;
  if ((st.st_mode & S_IRWXO) != 0 && st.st_uid == ::geteuid() &&
      ::fchmod(file.fd.get(), st.st_mode & 07777 & ~S_IRWXO) == 0)
    st.st_mode &= ~S_IRWXO;
  if ((st.st_mode & S_IRWXO) != 0) {
    ReportRefusedKey(path, "other users may read it, and it belongs to uid " +
                               std::to_string(st.st_uid) + ", who must take their rights away");
    return LoadResult::kBad;
  }
  return ReadAll(file.fd.get(), key.data(), kKeySize) ? LoadResult::kLoaded : LoadResult::kBad;
}

// Puts the written file `fd` in the folder as the key. link(2) never replaces an
// existing file, so of several first users exactly one key wins and every loser reads
// that one. An unnamed file gets its one name at once; without them a temporary name is
// linked and removed.
bool LinkKey(int dirFd, int fd, const std::string& tempName) {
  if (tempName.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dirFd, kKeyFileName, AT_SYMLINK_FOLLOW) == 0 ||
           errno == EEXIST;
  }
  const bool ok = ::linkat(dirFd, tempName.c_str(), dirFd, kKeyFileName, 0) == 0 || errno == EEXIST;
  ::unlinkat(dirFd, tempName.c_str(), 0);
  return ok;
}

// Writes a new key into the open folder.
bool CreateKey(int dirFd) {
  struct stat dirStat {};
  if (::fstat(dirFd, &dirStat) != 0) return false;

  std::string tempName;
  fstrust::Fd fd(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) {  // a file system without unnamed files
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    tempName = std::string(kKeyFileName) + "." + Base64Encode(random).substr(0, 10);
    for (char& c : tempName)
      if (c == '/') c = '_';
    fd = fstrust::Fd(::openat(dirFd, tempName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
  }

  Key fresh;
  randombytes_buf(fresh.data(), kKeySize);
  // The folder's group (the administrators) shares the key; others get nothing.
  const bool ok = ::fchown(fd.get(), static_cast<uid_t>(-1), dirStat.st_gid) == 0 &&
                  ::fchmod(fd.get(), 0640) == 0 && WriteAll(fd.get(), fresh.data(), kKeySize) &&
                  ::fsync(fd.get()) == 0;
  if (!ok) {
    if (!tempName.empty()) ::unlinkat(dirFd, tempName.c_str(), 0);
    return false;
  }
  return LinkKey(dirFd, fd.get(), tempName);
}

bool MachineKey(bool create, Key& key) {
  const std::string dir = MachineDir().string();
  // Unsealing never makes a folder: with no key nothing sealed here can exist.
  const fstrust::Opened folder =
      create ? fstrust::OpenFolder(dir, kFolderRules, fstrust::Make{.mode = 0770, .aboveMode = 0755})
             : fstrust::OpenFolder(dir, kFolderRules);
  if (!folder) return false;
  switch (LoadKey(folder.fd.get(), dir, key)) {
    case LoadResult::kLoaded:
      return true;
    case LoadResult::kBad:
      return false;
    case LoadResult::kMissing:
      break;
  }
  if (!create || !CreateKey(folder.fd.get())) return false;
  return LoadKey(folder.fd.get(), dir, key) == LoadResult::kLoaded;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Protect(std::span<const std::uint8_t> data) {
  if (!SodiumReady()) return std::nullopt;
  Key key;
  if (!MachineKey(true, key)) return std::nullopt;

  std::vector<std::uint8_t> sealed(kMinSealed + data.size());
  std::memcpy(sealed.data(), kMagic, sizeof kMagic);
  sealed[sizeof kMagic] = kVersion;
  unsigned char* nonce = sealed.data() + kHeaderSize;
  randombytes_buf(nonce, kNonceSize);
  static const std::uint8_t kNothing = 0;  // libsodium wants a valid pointer even for 0 bytes
  crypto_secretbox_easy(nonce + kNonceSize, data.empty() ? &kNothing : data.data(), data.size(),
                        nonce, key.data());
  return sealed;
}

bool LooksSealed(std::span<const std::uint8_t> data) {
  return data.size() >= kMinSealed && std::memcmp(data.data(), kMagic, sizeof kMagic) == 0 &&
         data[sizeof kMagic] == kVersion;
}

std::string MachineKeyFolder() { return MachineDir().string(); }

std::optional<std::vector<std::uint8_t>> Unprotect(std::span<const std::uint8_t> sealed) {
  if (!LooksSealed(sealed)) return std::nullopt;
  if (!SodiumReady()) return std::nullopt;
  Key key;
  // Unsealing never makes a key: with no key nothing sealed here can exist.
  if (!MachineKey(false, key)) return std::nullopt;

  const unsigned char* nonce = sealed.data() + kHeaderSize;
  const std::size_t boxSize = sealed.size() - kHeaderSize - kNonceSize;
  std::vector<std::uint8_t> plain(boxSize - crypto_secretbox_MACBYTES + 1);
  if (crypto_secretbox_open_easy(plain.data(), nonce + kNonceSize, boxSize, nonce,
                                 key.data()) != 0)
    return std::nullopt;
  plain.pop_back();  // the spare byte that keeps the buffer valid for empty data
  return plain;
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  const std::size_t size =
      sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, data.data(), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the terminator
  return text;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  if (text.empty()) return bytes;
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace kivo::protect
