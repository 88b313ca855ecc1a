// Private-profile (INI) functions after their Windows namesakes.
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/codepage/codepage.h"
#include "platform/fstrust/fstrust.h"
#include "platform/writelock/writelock.h"

namespace kivo::profile {
namespace {

namespace fs = std::filesystem;

// One line of the file: its text, and for an untouched line of an ANSI file the bytes
// as read, so that a write gives them back unchanged.
struct Line {
  std::u16string text;
  std::optional<std::string> raw;
};

struct Document {
  bool utf16 = false;
  std::vector<Line> lines;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// "[name]" -> name (trimmed); the last ']' closes it.
std::optional<std::u16string_view> SectionOf(std::u16string_view line) {
  std::u16string_view t = Trim(line);
  if (t.empty() || t.front() != u'[') return std::nullopt;
  std::size_t close = t.rfind(u']');
  if (close == std::u16string_view::npos || close == 0) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

struct Entry {
  std::u16string_view key;
  std::u16string_view value;
};

// "key = value" -> both trimmed; comments (';') and lines without '=' hold no entry.
std::optional<Entry> EntryOf(std::u16string_view line) {
  std::u16string_view t = Trim(line);
  if (t.empty() || t.front() == u';' || t.front() == u'[') return std::nullopt;
  std::size_t eq = t.find(u'=');
  if (eq == std::u16string_view::npos) return std::nullopt;
  return Entry{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// All bytes from `offset` to the end of `fd`; false with errno set on a read error.
bool ReadFrom(int fd, off_t offset, std::string& bytes) {
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    bytes.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

// Splits the file's bytes into lines.
void Parse(std::string bytes, Document& doc) {
  doc = Document{};
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    doc.utf16 = true;
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find(u'\n', start);
      std::size_t end = nl == std::u16string::npos ? text.size() : nl;
      std::u16string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      doc.lines.push_back(Line{std::move(line), std::nullopt});
      if (nl == std::u16string::npos) break;
      start = nl + 1;
    }
  } else {
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t nl = bytes.find('\n', start);
      std::size_t end = nl == std::string::npos ? bytes.size() : nl;
      std::string raw = bytes.substr(start, end - start);
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      std::u16string text = codepage::AnsiToUtf16(raw);
      doc.lines.push_back(Line{std::move(text), std::move(raw)});
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

// An INI file is used only when it is one root may trust, shared with one group: root's
// or the user's, written by no one else but its group, a regular file with one name, never
// reached through a link nor waited on as a FIFO. setting.dat (0660, the administrators'
// group) in a folder only root may write is the layout this serves.
constexpr fstrust::Rules kFileRules = fstrust::policy::kSharedWithGroup;

// Opens `file` (`flags`: O_RDONLY or O_RDWR) by kFileRules. -1 with errno set: ENOENT when
// there is nothing by that name, ELOOP for a link (a dangling one too), EISDIR for a
// folder, EINVAL for any other kind of file, EACCES for a file the rules refuse.
int OpenTrusted(const fs::path& file, int flags, struct stat& st) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = file.filename().string();
  // Only passed through: a folder the user may search but not list still holds its file.
  const fstrust::Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return -1;
  fstrust::Opened opened = fstrust::OpenFile(dirFd.get(), name, flags, 0, kFileRules);
  if (!opened) {
    struct stat seen {};
    if (opened.reason.empty() || ::fstatat(dirFd.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
      errno = ENOENT;
    else if (S_ISLNK(seen.st_mode)) errno = ELOOP;
    else if (S_ISDIR(seen.st_mode)) errno = EISDIR;
    else if (!S_ISREG(seen.st_mode)) errno = EINVAL;
    else errno = EACCES;
    return -1;
  }
  if (::fstat(opened.fd.get(), &st) != 0) return -1;
  return opened.fd.release();
}

// Reads and splits the file. A missing file is an empty document; other read errors
// return false with errno set.
bool Load(const fs::path& file, Document& doc) {
  doc = Document{};
  struct stat st {};
  const int fd = OpenTrusted(file, O_RDONLY, st);
  if (fd < 0) return errno == ENOENT;
  std::string bytes;
  const bool ok = ReadFrom(fd, 0, bytes);
  const int e = errno;
  ::close(fd);
  errno = e;
  if (ok) Parse(std::move(bytes), doc);
  return ok;
}

// Index of the first line of the named section's header, or npos.
std::size_t FindSection(const Document& doc, std::u16string_view section) {
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    auto name = SectionOf(doc.lines[i].text);
    if (name && EqualNoCase(*name, section)) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t SectionEnd(const Document& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.lines.size() && !SectionOf(doc.lines[i].text)) ++i;
  return i;
}

std::size_t FindKey(const Document& doc, std::size_t header, std::u16string_view key) {
  std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    auto e = EntryOf(doc.lines[i].text);
    if (e && EqualNoCase(e->key, key)) return i;
  }
  return std::string::npos;
}

// The trimmed raw value of section/key, if present.
std::optional<std::u16string> Lookup(const fs::path& file, std::u16string_view section,
                                     std::u16string_view key) {
  Document doc;
  if (!Load(file, doc)) return std::nullopt;
  section = Trim(section);
  key = Trim(key);
  std::size_t h = FindSection(doc, section);
  if (h == std::string::npos) return std::nullopt;
  std::size_t k = FindKey(doc, h, key);
  if (k == std::string::npos) return std::nullopt;
  return std::u16string(EntryOf(doc.lines[k].text)->value);
}

std::string Serialize(const Document& doc) {
  std::string out;
  if (doc.utf16) {
    out += "\xFF\xFE";
    auto put = [&](char16_t c) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    };
    for (const Line& l : doc.lines) {
      for (char16_t c : l.text) put(c);
      put(u'\r');
      put(u'\n');
    }
  } else {
    for (const Line& l : doc.lines) {
      out += l.raw ? *l.raw : codepage::Utf16ToAnsi(l.text);
      out += "\r\n";
    }
  }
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

// A new file is for its owner and group only: setting.dat holds the account and its
// protected password, the quota group's file a password digest. The group keeps read
// access because the two programs of a group may run under two accounts sharing it.
constexpr mode_t kNewFileMode = 0640;

enum class Replace { Done, NotHere, Failed };

// The folder (or the owner and group) refused this user: the file may still be written.
bool RefusedHere(int error) { return error == EACCES || error == EPERM; }

// Replaces `file` with `data` through a temporary file in the same folder and a rename.
// `st` is the old file's status (nullptr for a new file): its mode, owner and group are
// kept. NotHere (errno set, nothing changed) when the folder does not let this user make
// the new file or rename it over the old one, or the owner or group cannot be kept.
Replace ReplaceFile(const fs::path& file, const std::string& data, const struct stat* st) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return RefusedHere(errno) ? Replace::NotHere : Replace::Failed;
  Replace result = Replace::Done;
  int e = 0;
  auto fail = [&](Replace how) {
    if (result == Replace::Done) {
      result = how;
      e = errno;
    }
  };
  if (!WriteAll(fd, data)) fail(Replace::Failed);
  if (result == Replace::Done && ::fchmod(fd, st ? (st->st_mode & 07777) : kNewFileMode) != 0)
    fail(Replace::Failed);
  if (result == Replace::Done && st) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) {
      fail(Replace::Failed);
    } else if ((made.st_uid != st->st_uid || made.st_gid != st->st_gid) &&
               ::fchown(fd, st->st_uid, st->st_gid) != 0) {
      fail(RefusedHere(errno) ? Replace::NotHere : Replace::Failed);
    }
  }
  if (result == Replace::Done && ::fsync(fd) != 0) fail(Replace::Failed);
  if (::close(fd) != 0) fail(Replace::Failed);
  if (result == Replace::Done && ::rename(tmpl.c_str(), file.c_str()) != 0)
    fail(RefusedHere(errno) ? Replace::NotHere : Replace::Failed);
  if (result != Replace::Done) {
    ::unlink(tmpl.c_str());
    errno = e;
    return result;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Replace::Done;
}

bool WriteAt(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Rewrites an existing file through its own permission, all or nothing: room for the
// whole new text is taken before the first byte is overwritten, and should a write still
// fail the old text is put back (it fits the blocks it had).
bool RewriteInPlace(const fs::path& file, const std::string& data) {
  struct stat st {};
  const int fd = OpenTrusted(file, O_RDWR, st);
  if (fd < 0) return false;
  std::string old;
  bool ok = ReadFrom(fd, 0, old);
  if (ok && data.size() > old.size()) {
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(data.size()));
    if (err != 0) {
      ::ftruncate(fd, static_cast<off_t>(old.size()));  // whatever was taken is given back
      ok = false;
      errno = err;
      ::close(fd);
      return false;
    }
  }
  if (ok) {
    ok = WriteAt(fd, data) && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 &&
         ::fsync(fd) == 0;
    if (!ok) {
      const int e = errno;
      WriteAt(fd, old);
      ::ftruncate(fd, static_cast<off_t>(old.size()));
      ::fsync(fd);
      errno = e;
    }
  }
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  errno = e;
  return ok;
}

// Keeps the atomic replace where the folder allows it; otherwise an existing file is
// rewritten in place (the caller holds the folder's lock).
bool StoreFile(const fs::path& file, const std::string& data, const struct stat* st) {
  const Replace replaced = ReplaceFile(file, data, st);
  if (replaced == Replace::NotHere && st) return RewriteInPlace(file, data);
  return replaced == Replace::Done;
}

std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// Read-modify-write of one key under the process lock and the folder's writers' lock
// (which serialises writers in other processes that use this library).
bool WriteValue(const fs::path& file, std::u16string_view sectionIn, std::u16string_view keyIn,
                std::u16string_view value) {
  std::lock_guard<std::mutex> guard(WriteMutex());
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  if (!writelock::LockFolder(dfd)) {
    const int e = errno;
    ::close(dfd);
    errno = e;
    return false;
  }
  auto done = [&](bool ok) {
    int e = errno;
    ::close(dfd);  // releases the lock
    errno = e;
    return ok;
  };

  // A link in the file's place is never written through (nor read for the rewrite): it
  // would hand the write to whatever it points at.
  struct stat st{};
  Document doc;
  const int fd = OpenTrusted(file, O_RDONLY, st);
  const bool exists = fd >= 0;
  if (!exists) {
    if (errno != ENOENT) return done(false);
  } else {
    std::string bytes;
    const bool read = ReadFrom(fd, 0, bytes);
    const int e = errno;
    ::close(fd);
    errno = e;
    if (!read) return done(false);
    if ((st.st_mode & 0222) == 0) {  // the read-only attribute, for root too
      errno = EACCES;
      return done(false);
    }
    Parse(std::move(bytes), doc);
  }

  std::u16string_view section = Trim(sectionIn);
  std::u16string_view key = Trim(keyIn);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);

  std::size_t h = FindSection(doc, section);
  if (h == std::string::npos) {
    std::u16string header = u"[";
    header += section;
    header += u"]";
    doc.lines.push_back(Line{std::move(header), std::nullopt});
    std::u16string entry(key);
    entry += u"=";
    entry += value;
    doc.lines.push_back(Line{std::move(entry), std::nullopt});
  } else {
    std::size_t k = FindKey(doc, h, key);
    if (k != std::string::npos) {
      std::u16string entry(EntryOf(doc.lines[k].text)->key);  // keeps the name's spelling
      entry += u"=";
      entry += value;
      doc.lines[k] = Line{std::move(entry), std::nullopt};
    } else {
      std::size_t end = SectionEnd(doc, h);
      std::size_t at = h + 1;
      for (std::size_t i = h + 1; i < end; ++i)
        if (!Trim(doc.lines[i].text).empty()) at = i + 1;
      std::u16string entry(key);
      entry += u"=";
      entry += value;
      doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at),
                       Line{std::move(entry), std::nullopt});
    }
  }
  return done(StoreFile(file, Serialize(doc), exists ? &st : nullptr));
}

// A CR or LF would end the line and start lines of its own (a new key, a new section).
bool HoldsLineBreak(std::u16string_view text) {
  return text.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// False with EINVAL when a write of these names and value would break its line.
bool FitsOnOneLine(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  if (HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

std::string ErrorText(int error) { return writelock::ErrorText(error); }

bool SameName(std::u16string_view a, std::u16string_view b) {
  return EqualNoCase(Trim(a), Trim(b));
}

std::u16string GetString(const fs::path& file, std::u16string_view section,
                         std::u16string_view key, std::u16string_view def,
                         std::size_t bufferChars) {
  if (bufferChars == 0) return {};
  std::u16string result;
  if (auto v = Lookup(file, section, key)) {
    result = std::move(*v);
    // A value enclosed in matching quotes loses them.
    if (result.size() >= 2 && (result.front() == u'"' || result.front() == u'\'') &&
        result.back() == result.front())
      result = result.substr(1, result.size() - 2);
  } else {
    while (!def.empty() && def.back() == u' ') def.remove_suffix(1);  // as Windows does
    result.assign(def);
  }
  if (result.size() > bufferChars - 1) result.resize(bufferChars - 1);
  return result;
}

int GetInt(const fs::path& file, std::u16string_view section, std::u16string_view key,
           int def) {
  auto v = Lookup(file, section, key);
  if (!v) return def;
  std::u16string_view s = *v;
  if (s.size() >= 2 && (s.front() == u'"' || s.front() == u'\'') && s.back() == s.front())
    s = s.substr(1, s.size() - 2);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == u'-' || s.front() == u'+')) {
    negative = s.front() == u'-';
    s.remove_prefix(1);
  }
  std::uint32_t n = 0;  // wraps on overflow, as the Windows conversion does
  while (!s.empty() && s.front() >= u'0' && s.front() <= u'9') {
    n = n * 10 + static_cast<std::uint32_t>(s.front() - u'0');
    s.remove_prefix(1);
  }
  if (negative) n = 0u - n;
  return static_cast<int>(n);
}

bool WriteString(const fs::path& file, std::u16string_view section, std::u16string_view key,
                 std::u16string_view value) {
  if (!FitsOnOneLine(section, key, value)) return false;
  return WriteValue(file, section, key, value);
}

bool WriteStruct(const fs::path& file, std::u16string_view section, std::u16string_view key,
                 const void* data, std::size_t size) {
  if (!FitsOnOneLine(section, key, {})) return false;
  static const char16_t kHex[] = u"0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(data);
  std::u16string text;
  text.reserve(2 * (size + 1));
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kHex[p[i] >> 4]);
    text.push_back(kHex[p[i] & 0xF]);
    sum += p[i];
  }
  text.push_back(kHex[(sum >> 4) & 0xF]);
  text.push_back(kHex[sum & 0xF]);
  return WriteValue(file, section, key, text);
}

bool GetStruct(const fs::path& file, std::u16string_view section, std::u16string_view key,
               void* data, std::size_t size) {
  auto v = Lookup(file, section, key);
  if (!v || v->size() != 2 * (size + 1)) return false;
  std::vector<unsigned char> bytes(size + 1);
  for (std::size_t i = 0; i < size + 1; ++i) {
    int hi = HexDigit((*v)[2 * i]);
    int lo = HexDigit((*v)[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
  if ((sum & 0xFF) != bytes[size]) return false;
  if (size) std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size),
                      static_cast<unsigned char*>(data));
  return true;
}

}  // namespace kivo::profile
