// The registry stand-in: one UTF-8 INI-like file of key paths and string values.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/fstrust/fstrust.h"
#include "platform/writelock/writelock.h"

namespace kivo::registry {
namespace {

namespace fs = std::filesystem;
using codepage::Utf16ToUtf8;
using codepage::Utf8ToUtf16;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

const char16_t* RootName(Root root) {
  switch (root) {
    case Root::ClassesRoot: return u"HKEY_CLASSES_ROOT";
    case Root::CurrentUser: return u"HKEY_CURRENT_USER";
    case Root::LocalMachine: return u"HKEY_LOCAL_MACHINE";
  }
  return u"HKEY_LOCAL_MACHINE";
}

// A section name as written in the file, with an abbreviated root spelled out.
std::u16string NormalizePath(std::u16string_view path) {
  std::size_t sep = path.find(u'\\');
  std::u16string_view first = path.substr(0, sep);
  std::u16string out;
  if (EqualNoCase(first, u"HKLM")) out = u"HKEY_LOCAL_MACHINE";
  else if (EqualNoCase(first, u"HKCR")) out = u"HKEY_CLASSES_ROOT";
  else if (EqualNoCase(first, u"HKCU")) out = u"HKEY_CURRENT_USER";
  else out = first;
  if (sep != std::u16string_view::npos) out += path.substr(sep);
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

std::u16string ValueName(std::u16string_view name) {
  name = Trim(name);
  if (name.empty()) return u"@";
  return std::u16string(name);
}

// The file as lines (UTF-16), LF or CR LF ended.
struct Store {
  std::vector<std::u16string> lines;
};

// All of `fd`; false with errno set on a read error.
bool ReadAll(int fd, std::string& bytes) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

void ParseStore(std::string bytes, Store& store) {
  store.lines.clear();
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    std::size_t end = nl == std::string::npos ? bytes.size() : nl;
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    store.lines.push_back(Utf8ToUtf16(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// The store's folder: root's or the user's, others writing it only with the sticky bit
// (a shared folder such as /tmp); made, with the folders above it, 0755 whatever the umask.
constexpr fstrust::Rules kFolderRules = fstrust::policy::kSharedSticky;
// The store itself: root's or the user's, and no one else may write it. Root never takes
// values from, nor writes its own into, a store another user made or may change.
constexpr fstrust::Rules kStoreRules = fstrust::policy::kRootTrusts;

// The store's folder and name.
struct Place {
  std::string folder;
  std::string name;
};

Place StorePlace() {
  const fs::path file = StorePath();
  const fs::path dir = file.parent_path();
  return {dir.empty() ? std::string(".") : dir.string(), file.filename().string()};
}

// The store, opened for reading in the open folder `dirFd`: a regular file by the rules,
// never through a link nor waiting on a FIFO. No descriptor and an empty reason when it is
// missing.
fstrust::Opened OpenStoreAt(int dirFd, const std::string& name) {
  fstrust::Opened opened = fstrust::OpenFile(dirFd, name, O_RDONLY, 0, kStoreRules);
  if (!opened && !opened.reason.empty()) opened.reason = "the store " + StorePath().string() + ": " + opened.reason;
  return opened;
}

// The store opened for reading; an empty reason when there is none.
fstrust::Opened OpenStore() {
  const Place place = StorePlace();
  const fstrust::Opened folder = fstrust::OpenFolder(place.folder, kFolderRules);
  if (!folder) {
    // A missing folder holds no store.
    struct stat st {};
    if (::stat(place.folder.c_str(), &st) != 0 && errno == ENOENT) return {};
    return {fstrust::Fd(), "the store's folder " + place.folder + ": " + folder.reason};
  }
  return OpenStoreAt(folder.fd.get(), place.name);
}

// false when the store cannot be read (missing, refused or failing).
bool LoadStore(Store& store) {
  store.lines.clear();
  const fstrust::Opened file = OpenStore();
  if (!file) return false;
  std::string bytes;
  if (!ReadAll(file.fd.get(), bytes)) return false;
  ParseStore(std::move(bytes), store);
  return true;
}

std::optional<std::u16string> SectionOf(std::u16string_view line) {
  std::u16string_view t = Trim(line);
  if (t.size() < 2 || t.front() != u'[') return std::nullopt;
  std::size_t close = t.rfind(u']');
  if (close == std::u16string_view::npos || close == 0) return std::nullopt;
  return NormalizePath(Trim(t.substr(1, close - 1)));
}

struct Entry {
  std::u16string name;
  std::u16string value;
};

std::optional<Entry> EntryOf(std::u16string_view line) {
  std::u16string_view t = Trim(line);
  if (t.empty() || t.front() == u';' || t.front() == u'#' || t.front() == u'[') return std::nullopt;
  std::size_t eq = t.find(u'=');
  if (eq == std::u16string_view::npos) return std::nullopt;
  std::u16string_view value = Trim(t.substr(eq + 1));
  if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
    value = value.substr(1, value.size() - 2);
  return Entry{ValueName(t.substr(0, eq)), std::u16string(value)};
}

// The form in which a value is written: quoted when blanks at its ends or enclosing
// quotes would otherwise be lost on reading.
std::u16string EncodeValue(std::u16string_view value) {
  bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                  (value.size() >= 2 && value.front() == u'"' && value.back() == u'"'));
  if (!quote) return std::u16string(value);
  std::u16string out = u"\"";
  out += value;
  out += u"\"";
  return out;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// A fresh name for the temporary file beside `name`.
std::string TempName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string temp = "." + name + ".";
  for (int i = 0; i < 12; ++i) temp += kHex[random() & 0xf];
  return temp;
}

// Atomic replacement inside the store's folder: a new file (never through a link) with
// the old file's mode, owner and group (a new store: 0644), then a rename.
long SaveStore(int dirFd, const std::string& name, const Store& store, const struct stat* old) {
  std::string data;
  for (const auto& l : store.lines) {
    data += Utf16ToUtf8(l);
    data += '\n';
  }
  const std::string temp = TempName(name);
  fstrust::Fd fd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  struct stat made {};
  bool ok = WriteAll(fd.get(), data) && ::fchmod(fd.get(), old ? (old->st_mode & 07777) : 0644) == 0 &&
            ::fstat(fd.get(), &made) == 0;
  if (ok && old && (made.st_uid != old->st_uid || made.st_gid != old->st_gid))
    ok = ::fchown(fd.get(), old->st_uid, old->st_gid) == 0;
  ok = ok && ::fsync(fd.get()) == 0;
  int e = errno;
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return e ? e : EIO;
  }
  return kSuccess;
}

std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// Runs `change` on the store under the process lock and a lock on the folder, then
// saves it when `change` returns kSuccess. A store the rules refuse (a link in its place,
// which would hand the write to whatever it points at, a FIFO, another user's file) gives
// EACCES, and StoreProblem() says why.
template <typename F>
long ModifyStore(F&& change) {
  std::lock_guard<std::mutex> guard(WriteMutex());
  const Place place = StorePlace();
  errno = 0;
  const fstrust::Opened folder =
      fstrust::OpenFolder(place.folder, kFolderRules, fstrust::Make{.mode = 0755, .aboveMode = 0755});
  if (!folder) return errno != 0 ? errno : EACCES;
  const int dfd = folder.fd.get();
  if (!writelock::LockFolder(dfd)) return errno;
  Store store;
  struct stat st {};
  errno = 0;
  const fstrust::Opened file = OpenStoreAt(dfd, place.name);
  const bool exists = static_cast<bool>(file);
  if (!exists && !file.reason.empty()) return EACCES;
  if (exists) {
    std::string bytes;
    if (::fstat(file.fd.get(), &st) != 0) return errno;
    if (!ReadAll(file.fd.get(), bytes)) return errno;
    ParseStore(std::move(bytes), store);
  }
  long rc = change(store, exists);
  if (rc == kSuccess) rc = SaveStore(dfd, place.name, store, exists ? &st : nullptr);
  return rc;
}

std::size_t FindSection(const Store& store, std::u16string_view path) {
  for (std::size_t i = 0; i < store.lines.size(); ++i) {
    auto s = SectionOf(store.lines[i]);
    if (s && EqualNoCase(*s, path)) return i;
  }
  return std::u16string::npos;
}

std::size_t SectionEnd(const Store& store, std::size_t header) {
  std::size_t i = header + 1;
  while (i < store.lines.size() && !SectionOf(store.lines[i])) ++i;
  return i;
}

std::size_t FindValue(const Store& store, std::size_t header, std::u16string_view name) {
  std::size_t end = SectionEnd(store, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    auto e = EntryOf(store.lines[i]);
    if (e && EqualNoCase(e->name, name)) return i;
  }
  return std::u16string::npos;
}

bool HasLineBreak(std::u16string_view s) {
  return s.find(u'\n') != std::u16string_view::npos || s.find(u'\r') != std::u16string_view::npos;
}

}  // namespace

std::string StoreProblem() { return OpenStore().reason; }

fs::path StorePath() {
  const char* env = std::getenv("KIVO_REGISTRY");
  return fs::path(env && *env ? env : "/etc/kivo/registry.ini");
}

std::u16string KeyPath(Root root, std::u16string_view subkey) {
  while (!subkey.empty() && subkey.front() == u'\\') subkey.remove_prefix(1);
  while (!subkey.empty() && subkey.back() == u'\\') subkey.remove_suffix(1);
  std::u16string path = RootName(root);
  if (!subkey.empty()) {
    path += u'\\';
    path += subkey;
  }
  return path;
}

long Key::Open(Root root, std::u16string_view subkey, std::optional<Key>& out) {
  Store store;
  errno = 0;
  if (!LoadStore(store)) return OpenStore().reason.empty() ? kFileNotFound : kAccessDenied;
  std::u16string path = KeyPath(root, subkey);
  bool found = subkey.empty() || path.size() == std::u16string_view(RootName(root)).size();
  Key key;
  key.path_ = path;
  std::u16string prefix = path + u"\\";
  bool inKey = false;
  for (const auto& line : store.lines) {
    if (auto s = SectionOf(line)) {
      inKey = EqualNoCase(*s, path);
      // A key exists when it has a section, or a subkey of it has one.
      if (inKey || (s->size() > prefix.size() &&
                    EqualNoCase(std::u16string_view(*s).substr(0, prefix.size()), prefix)))
        found = true;
      continue;
    }
    if (!inKey) continue;
    if (auto e = EntryOf(line)) {
      bool dup = false;
      for (const auto& v : key.values_) dup = dup || EqualNoCase(v.first, e->name);
      if (!dup) key.values_.emplace_back(std::move(e->name), std::move(e->value));
    }
  }
  if (!found) return kFileNotFound;
  out = std::move(key);
  return kSuccess;
}

long Key::QueryString(std::u16string_view name, std::u16string& out, std::size_t bufferChars) const {
  std::u16string n = ValueName(name);
  for (const auto& v : values_) {
    if (!EqualNoCase(v.first, n)) continue;
    if (v.second.size() + 1 > bufferChars) return kMoreData;
    out = v.second;
    return kSuccess;
  }
  return kFileNotFound;
}

long Key::QueryStringA(std::string_view name, std::string& out, std::size_t bufferBytes) const {
  std::u16string n = ValueName(codepage::AnsiToUtf16(name));
  for (const auto& v : values_) {
    if (!EqualNoCase(v.first, n)) continue;
    std::string narrow = codepage::Utf16ToAnsi(v.second);
    if (narrow.size() + 1 > bufferBytes) return kMoreData;
    out = std::move(narrow);
    return kSuccess;
  }
  return kFileNotFound;
}

long SetString(Root root, std::u16string_view subkey, std::u16string_view name,
               std::u16string_view value) {
  if (HasLineBreak(value) || HasLineBreak(name) || HasLineBreak(subkey) ||
      name.find(u'=') != std::u16string_view::npos || subkey.find(u']') != std::u16string_view::npos)
    return EINVAL;
  std::u16string path = KeyPath(root, subkey);
  std::u16string n = ValueName(name);
  return ModifyStore([&](Store& store, bool) -> long {
    std::size_t h = FindSection(store, path);
    if (h == std::u16string::npos) {
      if (!store.lines.empty() && !Trim(store.lines.back()).empty()) store.lines.emplace_back();
      store.lines.push_back(u"[" + path + u"]");
      store.lines.push_back(n + u"=" + EncodeValue(value));
      return kSuccess;
    }
    std::size_t k = FindValue(store, h, n);
    if (k != std::u16string::npos) {
      store.lines[k] = EntryOf(store.lines[k])->name + u"=" + EncodeValue(value);
      return kSuccess;
    }
    std::size_t end = SectionEnd(store, h);
    std::size_t at = h + 1;
    for (std::size_t i = h + 1; i < end; ++i)
      if (!Trim(store.lines[i]).empty()) at = i + 1;
    store.lines.insert(store.lines.begin() + static_cast<std::ptrdiff_t>(at),
                       n + u"=" + EncodeValue(value));
    return kSuccess;
  });
}

long DeleteValue(Root root, std::u16string_view subkey, std::u16string_view name) {
  std::u16string path = KeyPath(root, subkey);
  std::u16string n = ValueName(name);
  {
    // Nothing to delete: no write, no folder created.
    std::optional<Key> key;
    std::u16string ignored;
    const long opened = Key::Open(root, subkey, key);
    if (opened == kAccessDenied) return EACCES;
    if (opened != kSuccess ||
        key->QueryString(n, ignored, static_cast<std::size_t>(-1)) == kFileNotFound)
      return kFileNotFound;
  }
  return ModifyStore([&](Store& store, bool) -> long {
    std::size_t h = FindSection(store, path);
    if (h == std::u16string::npos) return kFileNotFound;
    std::size_t k = FindValue(store, h, n);
    if (k == std::u16string::npos) return kFileNotFound;
    store.lines.erase(store.lines.begin() + static_cast<std::ptrdiff_t>(k));
    return kSuccess;
  });
}

}  // namespace kivo::registry
