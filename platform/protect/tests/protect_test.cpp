/*
 * Tests sealing, unsealing and the Base64 helpers against a machine folder made fresh for each
 * test. The ProtectTest fixture makes a temporary root under /tmp, points KIVO_MACHINE_DIR at
 * root/machine, and in TearDown unsets the variable and removes the root, so no key outlives a
 * test. UseMachine only changes the environment variable, and Protect reads it on every call, so
 * the next call makes or loads a key in the new folder. Tests that change owners or act as another
 * user need root and skip otherwise; the Base64 tests use no fixture and no key.
 */
#include "platform/protect/protect.h"

#include <gtest/gtest.h>

#include "platform/testing/as_nobody.h"
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using kivo::protect::Base64Decode;
using kivo::protect::Base64Encode;
using kivo::protect::Protect;
using kivo::protect::Unprotect;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// UTF-16LE code units, as the password is stored.
Bytes Utf16LeBytes(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) {
    // Low byte first, then high byte: u'a' (0x0061) gives 0x61 then 0x00.
    out.push_back(static_cast<std::uint8_t>(c & 0xff));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file reads as empty bytes, so a comparison against it fails instead of throwing.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo_protect_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the path of the folder it made,
    // created 0700.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The folder itself is not made here; the first Protect makes it.
    UseMachine("machine");
  }
  void TearDown() override {
    ::unsetenv("KIVO_MACHINE_DIR");
    fs::remove_all(root_);
  }
  // Makes no folder, which UnprotectWithoutKeyFailsAndMakesNoKey relies on to see that Unprotect
  // creates none.
  fs::path UseMachine(const std::string& name) {
    fs::path dir = root_ / name;
    ::setenv("KIVO_MACHINE_DIR", dir.c_str(), 1);
    return dir;
  }
  // Follows the current KIVO_MACHINE_DIR, so after UseMachine it names the new machine's key.
  fs::path KeyFile() const { return fs::path(std::getenv("KIVO_MACHINE_DIR")) / "machine.key"; }

  fs::path root_;
};

TEST_F(ProtectTest, RoundTrip) {
  // The empty case takes the path where Unprotect pops its spare byte; the 4096-byte case is a
  // larger payload.
  const std::vector<Bytes> cases = {
      {},
      ToBytes("secret"),
      Utf16LeBytes(u"\u5bc6\u7801abc123"),  // a Chinese password as UTF-16LE
      Bytes(4096, 0xA5),
  };
  for (const Bytes& plain : cases) {
    auto sealed = Protect(plain);
    ASSERT_TRUE(sealed.has_value());
    // Header, nonce and MAC are always added, so even empty data seals to 4 + 1 + 24 + 16 = 45
    // bytes.
    EXPECT_GT(sealed->size(), plain.size());
    auto opened = Unprotect(*sealed);
    ASSERT_TRUE(opened.has_value()) << "size " << plain.size();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(ProtectTest, SealingTwiceGivesDifferentBytes) {
  const Bytes plain = ToBytes("same");
  auto a = Protect(plain);
  auto b = Protect(plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonce each time
}

TEST_F(ProtectTest, AnotherMachinesKeyFails) {
  auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  UseMachine("other");
  auto mine = Protect(ToBytes("x"));  // the other machine gets its own key
  ASSERT_TRUE(mine);
  // The two folders hold different key files, so the first seal cannot open under the second.
  EXPECT_NE(ReadFile(root_ / "machine" / "machine.key"), ReadFile(KeyFile()));
  EXPECT_FALSE(Unprotect(*sealed).has_value());
  UseMachine("machine");
  // Switching back shows the first machine's key was left as it was.
  EXPECT_TRUE(Unprotect(*sealed).has_value());
}

TEST_F(ProtectTest, UnprotectWithoutKeyFailsAndMakesNoKey) {
  auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  fs::path fresh = UseMachine("fresh");
  EXPECT_FALSE(Unprotect(*sealed).has_value());
  // Unprotect opens the folder without asking for it to be made, so the folder must not appear.
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(ProtectTest, AnyFlippedByteFails) {
  auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  // Flipping the low bit of each byte in turn: header bytes fail LooksSealed, nonce and box bytes
  // fail the MAC check.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Unprotect(bad).has_value()) << "byte " << i;
  }
}

TEST_F(ProtectTest, TruncatedExtendedOrForeignDataFails) {
  auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  // Lengths below 45 fail LooksSealed; longer cuts keep the form but lose box bytes and fail
  // authentication.
  for (std::size_t n = 0; n < sealed->size(); ++n) {
    Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(Unprotect(cut).has_value()) << "length " << n;
  }
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(Unprotect(longer).has_value());
  EXPECT_FALSE(Unprotect(ToBytes("password")).has_value());
  // Long enough to be sealed, but without the magic bytes.
  EXPECT_FALSE(Unprotect(Bytes(64, 0)).has_value());
}

TEST_F(ProtectTest, KeyFileIsMadeOnceWithGroupOfFolder) {
  fs::path dir = UseMachine("admin");
  ASSERT_EQ(::mkdir(dir.c_str(), 0770), 0);
  const gid_t adminGroup = 4242;  // tests run as root, so any group id will do
  // CreateKey gives the new key the folder's group, taken from fstat of the folder, so this group
  // must show on the key.
  ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), adminGroup), 0);

  auto first = Protect(ToBytes("a"));
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  // The key's mode comes from an explicit fchmod, so the umask does not change it.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, adminGroup);
  EXPECT_EQ(st.st_size, 32);
  const Bytes key = ReadFile(KeyFile());

  // The second call loads the existing key rather than making another, so the file's bytes stay
  // the same.
  auto second = Protect(ToBytes("b"));
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadFile(KeyFile()), key);
  EXPECT_TRUE(Unprotect(*first).has_value());
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // lstat reports a link's own mode, not its target's; 0 on failure matches no expected mode.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The key's folder keeps its group's rights, and the folders made above it are 0755,
// whatever the umask.
TEST_F(ProtectTest, MissingFolderIsMadeWithGroupRights) {
  // Running under both a closed and an open umask shows that the modes come from explicit
  // settings; each pass removes the tree so every folder is made anew.
  for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(root_ / "deep");
    fs::path dir = UseMachine("deep/er/machine");
    const mode_t saved = ::umask(mask);
    auto sealed = Protect(ToBytes("a"));
    ::umask(saved);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(ModeOf(dir), 0770u);
    EXPECT_EQ(ModeOf(root_ / "deep" / "er"), 0755u);
    EXPECT_EQ(ModeOf(root_ / "deep"), 0755u);
  }
}

// The key decides who reads every stored password: a key folder or key that another
// user owns, or that others may write, is refused for sealing and unsealing alike. The
// first case is the attack itself: in a shared sticky folder nobody makes the key folder
// before anyone else and puts its own key in it.
TEST_F(ProtectTest, AKeyOrKeyFolderAnotherUserControlsIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root "
                    "to check the key against other users";
  // mkdtemp made the root 0700; opening it lets another user reach the folders below.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path shared = root_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // A sticky, world-writable folder where any user may make the kivo folder first.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  const fs::path dir = shared / "kivo";
  const std::string dirPath = dir.string();
  const std::string keyPath = (dir / "machine.key").string();
  // O_EXCL makes writeKey fail if the key already exists; the fchmod after open sets the mode
  // exactly despite the umask; 32 bytes match the key size, so a refusal comes from owner or
  // rights, not size.
  auto writeKey = [](const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    const std::string bytes(32, 'K');
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == 32 && ::fchmod(fd, mode) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  struct Case {
    const char* what;
    std::function<bool()> setUp;
  };
  const Case cases[] = {
      {"nobody's folder and key",
       [&] {
         return kivo::testing::RunAsNobody([&] {
                  // The inner lambda returns 0 only when both the folder and the key were made,
                  // and the outer check compares for 0.
                  return ::mkdir(dirPath.c_str(), 0755) == 0 && writeKey(keyPath, 0644) ? 0 : 1;
                }) == 0;
       }},
      {"root's folder that others may write",
       [&] {
         // The chmod after mkdir is needed because mkdir's mode is narrowed by the umask.
         return ::mkdir(dirPath.c_str(), 0777) == 0 && ::chmod(dirPath.c_str(), 0777) == 0 &&
                writeKey(keyPath, 0640);
       }},
      {"nobody's key in root's folder",
       [&] {
         return ::mkdir(dirPath.c_str(), 0770) == 0 && writeKey(keyPath, 0640) &&
                ::chown(keyPath.c_str(), kivo::testing::kNobody, kivo::testing::kNoGroup) == 0;
       }},
      {"root's key that others may write",
       [&] { return ::mkdir(dirPath.c_str(), 0770) == 0 && writeKey(keyPath, 0646); }},
  };
  // Sealed under the same key bytes, to tell whether the planted key would be used.
  fs::path good = UseMachine("good");
  // A trusted folder whose key has the same 32 'K' bytes as every planted key, so an accepted
  // planted key would open this seal.
  ASSERT_EQ(::mkdir(good.c_str(), 0770), 0);
  ASSERT_TRUE(writeKey((good / "machine.key").string(), 0640));
  const auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no folder, since its mkdir calls would fail on one left by the
    // previous case.
    fs::remove_all(dir);
    ASSERT_TRUE(c.setUp());
    ::setenv("KIVO_MACHINE_DIR", dirPath.c_str(), 1);
    // Both calls must fail: sealing must not use the planted key, and unsealing must not open data
    // sealed under the same bytes.
    EXPECT_FALSE(Protect(ToBytes("new password")).has_value());
    EXPECT_FALSE(Unprotect(*sealed).has_value());
  }
}

// A key of root's, in a folder of root's whose group the user is in, serves that user.
TEST_F(ProtectTest, RootsKeyServesAnotherUserOfItsGroup) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const fs::path dir = UseMachine("machine");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // Root's folder with group kNoGroup; the key Protect makes here is 0640 in that group.
  ASSERT_EQ(::chown(dir.c_str(), 0, kivo::testing::kNoGroup), 0);
  const auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  const int opened = kivo::testing::RunAsNobody([&] {
    const auto plain = Unprotect(*sealed);
    return plain && *plain == ToBytes("password") ? 0 : 1;
  });
  // RunAsNobody's result is compared with kCannotBecomeNobody to tell a system that refuses the
  // switch from a failed unseal.
  if (opened == kivo::testing::kCannotBecomeNobody)
    GTEST_SKIP() << "this system does not let root become nobody (65534)";
  EXPECT_EQ(opened, 0);
}

// A key others may read unseals the stored password for any local user. Root's service
// takes their rights away from its own key; a user of the key's group, who cannot, does
// not use it. Either way no other user reads it and then unseals with it.
TEST_F(ProtectTest, AKeyOthersMayReadIsNarrowedOrRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  struct Case {
    const char* what;
    bool rootUsesIt;  // else nobody, a member of the key folder's group
  };
  const Case cases[] = {
      {"root's service with its own key", true},
      {"a user of the key's group", false},
  };
  const Bytes keyBytes(32, 'K');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = UseMachine("machine");
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
    // mkdir's mode is narrowed by the umask, so chmod sets 0755 exactly.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // nobody is in the key's group only where it is meant to use the key.
    const gid_t group = c.rootUsesIt ? 0 : kivo::testing::kNoGroup;
    ASSERT_EQ(::chown(dir.c_str(), 0, group), 0);
    const std::string keyPath = KeyFile().string();
    {
      std::ofstream out(keyPath, std::ios::binary);
      out.write(reinterpret_cast<const char*>(keyBytes.data()), keyBytes.size());
    }
    // Others may read the key, the case under test; its bytes are valid, so only the rights
    // decide.
    ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
    ASSERT_EQ(::chown(keyPath.c_str(), 0, group), 0);

    if (c.rootUsesIt) {
      // Root is the key's owner and the effective user, so LoadKey drops the others' bits with
      // fchmod and then uses the key.
      EXPECT_TRUE(Protect(ToBytes("password")).has_value());
      const int read = kivo::testing::RunAsNobody([&] {
        const int fd = ::open(keyPath.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        return fd < 0 ? 0 : 1;
      });
      if (read == kivo::testing::kCannotBecomeNobody)
        GTEST_SKIP() << "this system does not let root become nobody (65534)";
      // After narrowing, another user's open must fail.
      EXPECT_EQ(read, 0) << "another user can still read the key root used";
    } else {
      // Here the key's owner is root, not the effective user, so LoadKey does not try fchmod and
      // refuses the key.
      const int used = kivo::testing::RunAsNobody(
          [&] { return Protect(ToBytes("password")).has_value() ? 1 : 0; },
          {kivo::testing::kNoGroup});
      if (used == kivo::testing::kCannotBecomeNobody)
        GTEST_SKIP() << "this system does not let root become nobody (65534)";
      EXPECT_EQ(used, 0) << "a key others may read sealed a password";
    }
    // Neither narrowing nor refusal rewrites the key bytes.
    EXPECT_EQ(ReadFile(keyPath), keyBytes) << "the key itself must never be replaced";
  }
}

TEST_F(ProtectTest, DamagedKeyFileIsRefusedNotReplaced) {
  fs::path dir = UseMachine("damaged");
  fs::create_directories(dir);
  { std::ofstream(dir / "machine.key") << "short"; }
  // A 5-byte key fails the size check, so the key is refused and no new key is written over it.
  EXPECT_FALSE(Protect(ToBytes("a")).has_value());
  EXPECT_EQ(ReadFile(dir / "machine.key"), ToBytes("short"));
}

TEST_F(ProtectTest, ConcurrentFirstUseFromThreadsGivesOneKey) {
  // Threads wait on go so their first Protect calls race to make the one key; the single link that
  // succeeds decides it, and the other threads load that key.
  constexpr int kThreads = 16;
  std::vector<std::optional<Bytes>> sealed(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      sealed[i] = Protect(ToBytes("thread " + std::to_string(i)));
    });
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[i]) << i;
    // Every seal must open under the single key left on disk.
    auto opened = Unprotect(*sealed[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, ToBytes("thread " + std::to_string(i)));
  }
}

TEST_F(ProtectTest, ConcurrentFirstUseFromProcessesGivesOneKey) {
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    // Each child calls _exit, so it neither returns to keep forking in this loop nor runs the
    // fixture's TearDown, which would remove root_.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto sealed = Protect(ToBytes("process " + std::to_string(i)));
      if (!sealed) ::_exit(1);
      // Children write their sealed values under root_, for the parent to open afterwards.
      std::ofstream out(root_ / ("sealed" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(sealed->data()),
                static_cast<std::streamsize>(sealed->size()));
      out.close();
      ::_exit(out ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    // The parent opens every child's seal with the key on disk, which holds only when all children
    // used the same key.
    auto opened = Unprotect(ReadFile(root_ / ("sealed" + std::to_string(i))));
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, ToBytes("process " + std::to_string(i)));
  }
}

// RFC 4648, section 10.
TEST(ProtectBase64, TestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64Encode(ToBytes(plain)), text);
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, ToBytes(plain));
  }
}

TEST(ProtectBase64, StandardAlphabetRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  const std::string text = Base64Encode(all);
  // Input bytes 0 to 255 cover all 64 symbols, so both '+' and '/' of the standard alphabet
  // appear.
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(Base64Decode(text), all);
}

TEST(ProtectBase64, RejectsMalformedText) {
  // Lengths that are not a multiple of 4 fail before decoding; blanks and line breaks fail because
  // no characters are ignored and decoding must reach the end of the text; padding in the middle
  // stops decoding early.
  const char* bad[] = {
      "Zg",        "Zg=",       "Zg===",     "Zm8",        " Zg==",    "Zg== ",
      "Zg==\n",    "Zm9v\r\nYg==", "Zm9v Yg==", "Zg==Zg==",   "====",     "Z===",
      "Zh==",      "Zm9=",      "Zm9v-_8=",  "Zm9v*A==",   "Z=g=",
  };
  for (const char* text : bad) EXPECT_FALSE(Base64Decode(text).has_value()) << '"' << text << '"';
}

// Sealed data keep their form under any key, so that a value sealed under a key that is
// gone is told from a value that was never sealed.
TEST_F(ProtectTest, SealedDataLookSealedWhateverTheKey) {
  auto sealed = Protect(ToBytes("password"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(kivo::protect::LooksSealed(*sealed));
  // With the key gone, Unprotect fails and makes no new key, yet the form still reads as sealed.
  fs::remove(KeyFile());
  ASSERT_FALSE(Unprotect(*sealed));
  EXPECT_TRUE(kivo::protect::LooksSealed(*sealed));
  // Follows KIVO_MACHINE_DIR, which the fixture set to root/machine.
  EXPECT_EQ(kivo::protect::MachineKeyFolder(), (root_ / "machine").string());

  // Ten bytes are below the 45-byte minimum; "abcd" decodes to just 3 bytes.
  const Bytes cut(sealed->begin(), sealed->begin() + 10);  // the header and no more
  for (const Bytes& other : {cut, ToBytes("password"), *Base64Decode("abcd"), Bytes(64, 0)})
    EXPECT_FALSE(kivo::protect::LooksSealed(other)) << other.size() << " bytes";
}

}  // namespace
