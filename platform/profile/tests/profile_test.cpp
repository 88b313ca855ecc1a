#include "platform/profile/profile.h"
#include "platform/codepage/codepage.h"
#include "platform/testing/as_nobody.h"
#include "platform/writelock/held_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using namespace kivo::profile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo_profile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "test.ini";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  void Put(const std::string& bytes) {
    std::ofstream f(file_, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  std::string Bytes() const {
    std::ifstream f(file_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::u16string Get(std::u16string_view s, std::u16string_view k, std::u16string_view def = u"DEF",
                     std::size_t n = 260) {
    return GetString(file_, s, k, def, n);
  }
  fs::path dir_, file_;
};

}  // namespace

TEST_F(ProfileTest, MissingFileGivesDefault) {
  EXPECT_EQ(Get(u"LOGIN", u"USERNAME", u"127.0.0.1"), u"127.0.0.1");
  EXPECT_EQ(GetInt(file_, u"LOGIN", u"PORT", 8006), 8006);
  unsigned char b[4] = {1, 2, 3, 4};
  EXPECT_FALSE(GetStruct(file_, u"s", u"k", b, 4));
  EXPECT_EQ(b[0], 1);
}

TEST_F(ProfileTest, ReadsValuesTrimmedAndCaseInsensitive) {
  Put("; leading comment\n[LOGIN]\n  USERNAME =  alice  \nPASSWORD=\n[ Other ]\nx=1\n");
  EXPECT_EQ(Get(u"login", u"username"), u"alice");
  EXPECT_EQ(Get(u"LOGIN", u"UserName"), u"alice");
  EXPECT_EQ(Get(u" Login ", u" USERNAME "), u"alice");
  EXPECT_EQ(Get(u"LOGIN", u"PASSWORD"), u"");  // present but empty: not the default
  EXPECT_EQ(Get(u"LOGIN", u"x"), u"DEF");      // other section
  EXPECT_EQ(Get(u"other", u"X"), u"1");
  EXPECT_EQ(Get(u"none", u"x"), u"DEF");
}

TEST_F(ProfileTest, QuotesRemovedOnRead) {
  Put("[s]\na=\"  quoted  \"\nb=\"half\nc=\"\"\nd=x\"y\"\n");
  EXPECT_EQ(Get(u"s", u"a"), u"  quoted  ");
  EXPECT_EQ(Get(u"s", u"b"), u"\"half");
  EXPECT_EQ(Get(u"s", u"c"), u"");
  EXPECT_EQ(Get(u"s", u"d"), u"x\"y\"");
}

TEST_F(ProfileTest, BufferCut) {
  std::u16string longValue(300, u'v');
  ASSERT_TRUE(WriteString(file_, u"s", u"k", longValue));
  EXPECT_EQ(Get(u"s", u"k"), std::u16string(259, u'v'));
  EXPECT_EQ(Get(u"s", u"k", u"", 10), std::u16string(9, u'v'));
  EXPECT_EQ(Get(u"s", u"k", u"", 1), u"");
  EXPECT_EQ(Get(u"s", u"k", u"", 0), u"");
  std::u16string v259(259, u'w');
  ASSERT_TRUE(WriteString(file_, u"s", u"k2", v259));
  EXPECT_EQ(Get(u"s", u"k2"), v259);
  // The default is cut the same way.
  EXPECT_EQ(Get(u"s", u"missing", std::u16string(300, u'd')), std::u16string(259, u'd'));
}

TEST_F(ProfileTest, GetIntTable) {
  Put("[n]\na=12\nb= 7 \nc=-3\nd=abc\ne=12abc\nf=\ng=+5\nh=\" 42\"\n");
  EXPECT_EQ(GetInt(file_, u"n", u"a", 99), 12);
  EXPECT_EQ(GetInt(file_, u"n", u"b", 99), 7);
  EXPECT_EQ(GetInt(file_, u"n", u"c", 99), -3);
  EXPECT_EQ(GetInt(file_, u"n", u"d", 99), 0);
  EXPECT_EQ(GetInt(file_, u"n", u"e", 99), 12);
  EXPECT_EQ(GetInt(file_, u"n", u"missing", 99), 99);
  EXPECT_EQ(GetInt(file_, u"n", u"f", 99), 0);
  EXPECT_EQ(GetInt(file_, u"n", u"g", 99), 5);
  EXPECT_EQ(GetInt(file_, u"n", u"h", 99), 42);
  EXPECT_EQ(GetInt(file_, u"missing", u"a", -1), -1);
}

TEST_F(ProfileTest, WriteCreatesFileSectionAndKey) {
  ASSERT_TRUE(WriteString(file_, u"LOGIN", u"USERNAME", u"bob"));
  EXPECT_EQ(Bytes(), "[LOGIN]\r\nUSERNAME=bob\r\n");
  EXPECT_EQ(Get(u"LOGIN", u"USERNAME"), u"bob");
  struct stat st{};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Empty value: the key stays, reads as empty.
  ASSERT_TRUE(WriteString(file_, u"LOGIN", u"PASSWORD", u""));
  EXPECT_EQ(Get(u"LOGIN", u"PASSWORD"), u"");
  EXPECT_EQ(Bytes(), "[LOGIN]\r\nUSERNAME=bob\r\nPASSWORD=\r\n");
}

TEST_F(ProfileTest, WriteKeepsRestOfFile) {
  Put("; head comment\n\n[A]\nk1=1\n; a comment in A\nK2 = 2\n\n[B]\nb=x\n");
  ASSERT_TRUE(WriteString(file_, u"a", u"k2", u"two"));
  EXPECT_EQ(Bytes(), "; head comment\r\n\r\n[A]\r\nk1=1\r\n; a comment in A\r\nK2=two\r\n\r\n[B]\r\nb=x\r\n");
  // New key: at the end of its section, before the blank line.
  ASSERT_TRUE(WriteString(file_, u"A", u"k3", u"3"));
  EXPECT_EQ(Bytes(), "; head comment\r\n\r\n[A]\r\nk1=1\r\n; a comment in A\r\nK2=two\r\nk3=3\r\n\r\n[B]\r\nb=x\r\n");
  // New section: appended at the end.
  ASSERT_TRUE(WriteString(file_, u"C", u"c", u"see"));
  EXPECT_EQ(Bytes(), "; head comment\r\n\r\n[A]\r\nk1=1\r\n; a comment in A\r\nK2=two\r\nk3=3\r\n\r\n[B]\r\nb=x\r\n[C]\r\nc=see\r\n");
  EXPECT_EQ(Get(u"B", u"b"), u"x");
  EXPECT_EQ(Get(u"A", u"k1"), u"1");
}

TEST_F(ProfileTest, KeyWithoutEntriesAndLastSection) {
  Put("[A]\r\n[B]\r\nx=1");  // no final newline
  ASSERT_TRUE(WriteString(file_, u"A", u"new", u"v"));
  ASSERT_TRUE(WriteString(file_, u"B", u"y", u"2"));
  EXPECT_EQ(Bytes(), "[A]\r\nnew=v\r\n[B]\r\nx=1\r\ny=2\r\n");
}

TEST_F(ProfileTest, ReadOnlyFileRefusedEvenForRoot) {
  Put("[s]\nk=old\n");
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  errno = 0;
  EXPECT_FALSE(WriteString(file_, u"s", u"k", u"new"));
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  unsigned char b = 1;
  EXPECT_FALSE(WriteStruct(file_, u"s", u"st", &b, 1));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Get(u"s", u"k"), u"old");
  EXPECT_EQ(Bytes(), "[s]\nk=old\n");
  // No temporary file left behind.
  int count = 0;
  for (auto& e : fs::directory_iterator(dir_)) { (void)e; ++count; }
  EXPECT_EQ(count, 1);
}

TEST_F(ProfileTest, WriteKeepsFileMode) {
  Put("[s]\nk=old\n");
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  ASSERT_TRUE(WriteString(file_, u"s", u"k", u"new"));
  struct stat st{};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProfileTest, MissingFolderFails) {
  errno = 0;
  EXPECT_FALSE(WriteString(dir_ / "nope" / "x.ini", u"s", u"k", u"v"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProfileTest, AnsiFileInGbk) {
  // "短信" in GBK; an invalid byte on an untouched line survives a write.
  Put("[s]\nk=\xB6\xCC\xD0\xC5\nraw=\xFF\xFE?\n");
  EXPECT_EQ(Get(u"s", u"k"), u"短信");
  ASSERT_TRUE(WriteString(file_, u"短信", u"键", u"值"));
  std::string b = Bytes();
  EXPECT_EQ(b, "[s]\r\nk=\xB6\xCC\xD0\xC5\r\nraw=\xFF\xFE?\r\n[\xB6\xCC\xD0\xC5]\r\n\xBC\xFC=\xD6\xB5\r\n");
  EXPECT_EQ(Get(u"短信", u"键"), u"值");
  // A character GBK lacks is written as '?'.
  ASSERT_TRUE(WriteString(file_, u"s", u"emoji", u"a\U0001F600"));
  EXPECT_EQ(Get(u"s", u"emoji"), u"a?");
}

TEST_F(ProfileTest, Utf16File) {
  std::u16string text = u"[LOGIN]\r\nUSERNAME=张三\r\n; note\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  Put(bytes);
  EXPECT_EQ(Get(u"login", u"username"), u"张三");
  ASSERT_TRUE(WriteString(file_, u"LOGIN", u"PASSWORD", u"\U0001F600秘密"));
  EXPECT_EQ(Get(u"LOGIN", u"PASSWORD"), u"\U0001F600秘密");  // kept in UTF-16
  std::u16string expect = u"[LOGIN]\r\nUSERNAME=张三\r\n; note\r\nPASSWORD=\U0001F600秘密\r\n";
  std::string out = Bytes();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(0, 2), "\xFF\xFE");
  std::u16string decoded;
  for (std::size_t i = 2; i + 1 < out.size(); i += 2)
    decoded.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                            (static_cast<unsigned char>(out[i + 1]) << 8)));
  EXPECT_EQ(decoded, expect);
}

TEST_F(ProfileTest, StructRoundTripAndFormat) {
  std::uint32_t t = 1600000000;  // little-endian bytes 00 10 5E 5F, sum 0xCD
  ASSERT_TRUE(WriteStruct(file_, u"smsbalance", u"request", &t, 4));
  EXPECT_EQ(Get(u"smsbalance", u"request"), u"00105E5FCD");
  std::uint32_t back = 0;
  ASSERT_TRUE(GetStruct(file_, u"smsbalance", u"request", &back, 4));
  EXPECT_EQ(back, 1600000000u);

  unsigned char zeros[16] = {};
  ASSERT_TRUE(WriteStruct(file_, u"appsetting", u"password", zeros, 16));
  EXPECT_EQ(Get(u"appsetting", u"password"), std::u16string(34, u'0'));
  unsigned char digest[16];
  std::memset(digest, 0xAB, 16);
  ASSERT_TRUE(GetStruct(file_, u"appsetting", u"password", digest, 16));
  EXPECT_EQ(std::memcmp(digest, zeros, 16), 0);

  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  ASSERT_TRUE(WriteStruct(file_, u"s", u"all", all, 256));
  unsigned char all2[256] = {};
  ASSERT_TRUE(GetStruct(file_, u"s", u"all", all2, 256));
  EXPECT_EQ(std::memcmp(all, all2, 256), 0);
}

TEST_F(ProfileTest, StructFailures) {
  Put("[s]\nlower=00105e5fcd\nshort=00105E5F\nlong=00105E5FCD00\nbadhex=00105G5FCD\n"
      "badsum=00105E5FCE\nempty=\n");
  std::uint32_t v = 0;
  EXPECT_TRUE(GetStruct(file_, u"s", u"lower", &v, 4));
  EXPECT_EQ(v, 1600000000u);
  const std::uint32_t sentinel = 0xDEADBEEF;
  for (const char16_t* key : {u"short", u"long", u"badhex", u"badsum", u"empty", u"missing"}) {
    v = sentinel;
    EXPECT_FALSE(GetStruct(file_, u"s", key, &v, 4)) << std::string(key, key + 3);
    EXPECT_EQ(v, sentinel);
  }
  EXPECT_FALSE(GetStruct(file_, u"nosection", u"lower", &v, 4));
}

TEST_F(ProfileTest, LfAndCrLfBothRead) {
  Put("[a]\r\nx=1\r\n[b]\ny=2\n");
  EXPECT_EQ(Get(u"a", u"x"), u"1");
  EXPECT_EQ(Get(u"b", u"y"), u"2");
}

TEST_F(ProfileTest, ConcurrentWritersInProcess) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        std::u16string key = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                             std::u16string(1, static_cast<char16_t>(u'a' + i));
        EXPECT_TRUE(WriteString(file_, u"s", key, u"v"));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 20; ++i) {
      std::u16string key = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                           std::u16string(1, static_cast<char16_t>(u'a' + i));
      EXPECT_EQ(Get(u"s", key), u"v");
    }
}

TEST_F(ProfileTest, ConcurrentWritersAcrossProcesses) {
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 25; ++i) {
        std::u16string key = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + p)) + u"_" +
                             std::u16string(1, static_cast<char16_t>(u'a' + i));
        ok = WriteString(file_, u"s", key, u"x") && ok;
      }
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 25; ++i) {
      std::u16string key = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + p)) + u"_" +
                           std::u16string(1, static_cast<char16_t>(u'a' + i));
      EXPECT_EQ(Get(u"s", key), u"x");
    }
}

TEST_F(ProfileTest, ChangeByOtherWriterSeen) {
  ASSERT_TRUE(WriteString(file_, u"LOGIN", u"VALID", u"1"));
  // Another program rewrites the file behind our back.
  Put("[LOGIN]\r\nVALID=1\r\nUSERNAME=panel\r\n");
  ASSERT_TRUE(WriteString(file_, u"LOGIN", u"VALID", u"0"));
  EXPECT_EQ(Get(u"LOGIN", u"USERNAME"), u"panel");
  EXPECT_EQ(GetInt(file_, u"LOGIN", u"VALID", 1), 0);
}

// A line break in a section, key or value would add lines of its own to the file; such a
// write fails with EINVAL and leaves the file as it was (also when there is no file yet).
TEST_F(ProfileTest, LineBreakInSectionKeyOrValueWritesNothing) {
  struct Case {
    std::u16string section, key, value;
  };
  const Case cases[] = {
      {u"appsetting", u"enterpriseid", u"abc\n[smsconn]\nsuccess=1"},
      {u"appsetting", u"enterpriseid", u"abc\r[smsconn]"},
      {u"appsetting", u"enterpriseid", u"abc\r\n"},
      {u"appsetting", u"enterpriseid", u"\nsuccess=1"},
      {u"appsetting", u"x\nsuccess", u"1"},
      {u"appsetting", u"x\rsuccess", u"1"},
      {u"smsconn]\n[appsetting", u"enterpriseid", u"1"},
      {u"smsconn\r", u"success", u"1"},
  };
  for (bool existing : {false, true}) {
    const std::string before = existing ? "[appsetting]\r\nenterpriseid=02188886666\r\n" : "";
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "existing file " << existing << ", case " << (&c - cases));
      std::error_code ec;
      fs::remove(file_, ec);
      if (existing) Put(before);
      errno = 0;
      EXPECT_FALSE(WriteString(file_, c.section, c.key, c.value));
      EXPECT_EQ(errno, EINVAL);
      if ((c.section + c.key).find_first_of(u"\r\n") != std::u16string::npos) {
        const unsigned char bytes[4] = {0x00, 0xE1, 0xF5, 0x05};
        errno = 0;
        EXPECT_FALSE(WriteStruct(file_, c.section, c.key, bytes, sizeof bytes));
        EXPECT_EQ(errno, EINVAL);
      }
      EXPECT_EQ(fs::exists(file_), existing);
      if (existing) {
        EXPECT_EQ(Bytes(), before);
      }
      EXPECT_EQ(GetInt(file_, u"smsconn", u"success", 0), 0);
    }
  }
  // Other control characters and blanks around a line are not line breaks.
  EXPECT_TRUE(WriteString(file_, u"appsetting", u"enterpriseid", u"a\tb\vc"));
  EXPECT_EQ(Get(u"appsetting", u"enterpriseid"), u"a\tb\vc");
}

// As on the platform the profile functions come from, a file's own permission is enough
// to write it: where the folder does not let the writer replace the file (make a new one
// there, rename over it, and keep the file's owner and group), the file is rewritten in
// place under the same lock. Where it does, the replace stays atomic.
TEST_F(ProfileTest, AFileItsWriterMayWriteIsWrittenWhereverItLies) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another local user (nobody) needs root; run the tests as root "
                    "to check writes by a user who may write the file but not its folder";
  struct Case {
    const char* what;
    mode_t folderMode;      // the folder is root's
    bool nobodyOwnsTheFile;  // else root's, mode 0660 with nobody's group
    bool replaced;           // a new file took the old one's place
  };
  const Case cases[] = {
      {"a folder nobody may not write", 0755, false, false},
      {"a folder nobody may write, root's file", 0777, false, false},
      {"a folder nobody may write, nobody's file", 0777, true, true},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path folder = dir_ / "app";
  const fs::path file = folder / "setting.dat";
  const std::string filePath = file.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    {
      std::ofstream f(file, std::ios::binary);
      f << "; kept\r\n[LOGIN]\r\nUSERNAME=ent\r\nPASSWORD=a long old value to be cut\r\n";
    }
    ASSERT_EQ(::chmod(file.c_str(), c.nobodyOwnsTheFile ? 0644 : 0660), 0);
    ASSERT_EQ(::chown(file.c_str(), c.nobodyOwnsTheFile ? kivo::testing::kNobody : 0,
                      kivo::testing::kNoGroup),
              0);
    // Held open, the first file's inode cannot be reused by a new file.
    const int held = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const int written = kivo::testing::RunAsNobody([&] {
      return WriteString(filePath, u"LOGIN", u"PASSWORD", u"new") &&
                     WriteString(filePath, u"LOGIN", u"VALID", u"1")
                 ? 0
                 : 1;
    });
    if (written == kivo::testing::kCannotBecomeNobody)
      GTEST_SKIP() << "this system does not let root become nobody (65534)";
    EXPECT_EQ(written, 0);

    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "; kept\r\n[LOGIN]\r\nUSERNAME=ent\r\nPASSWORD=new\r\nVALID=1\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"setting.dat"}) << "a temporary file was left";
    ::close(held);
  }
}

// Root does not take its settings from, nor write them into, an INI file another user owns
// or may write (nobody could point the service at its own gateway): a read gives the
// default, a write fails with EACCES, the file unchanged.
TEST_F(ProfileTest, RootRefusesAFileAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user (nobody) needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);  // a folder open to all, like /tmp
  const std::string theirs = "[LOGIN]\r\nSMS_SERVER_ADDR=attacker.example\r\n";
  const std::string place = file_.string();
  auto plant = [&](mode_t mode) {  // the mode exactly, whatever the umask
    return kivo::testing::PlantFile(place.c_str(), theirs, mode) == 0 && ::chmod(place.c_str(), mode) == 0 ? 0 : 1;
  };
  struct Case {
    const char* what;
    bool nobodyMakesIt;  // else root, and gives it the mode
    mode_t mode;
  };
  const Case cases[] = {
      {"nobody's file", true, 0644},
      {"root's file that others may write", false, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file_);
    const int planted = c.nobodyMakesIt ? kivo::testing::RunAsNobody([&] { return plant(c.mode); })
                                        : plant(c.mode);
    if (planted == kivo::testing::kCannotBecomeNobody)
      GTEST_SKIP() << "this system does not let root become nobody (65534)";
    ASSERT_EQ(planted, 0);
    EXPECT_EQ(Get(u"LOGIN", u"SMS_SERVER_ADDR"), u"DEF");
    errno = 0;
    EXPECT_FALSE(WriteString(file_, u"LOGIN", u"VALID", u"1"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Bytes(), theirs);
  }
}

// setting.dat holds the account and its protected password, the quota group's INI a
// password digest: a new file is for its owner and group only, whatever the umask.
TEST_F(ProfileTest, NewFileIsNotReadableByOthers) {
  const mode_t old = ::umask(0);
  const bool written = WriteString(file_, u"LOGIN", u"PASSWORD", u"sealed");
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A link in the file's place is never written through, whatever it points at.
TEST_F(ProfileTest, WriteRefusesALinkInTheFilesPlace) {
  const fs::path secret = dir_ / "root-only";
  {
    std::ofstream f(secret, std::ios::binary);
    f << "secret\n";
  }
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* what;
    fs::path target;
  };
  const Case cases[] = {
      {"a link to a file", secret},
      {"a link to nothing", dir_ / "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file_);
    fs::create_symlink(c.target, file_);
    errno = 0;
    EXPECT_FALSE(WriteString(file_, u"LOGIN", u"USERNAME", u"planted"));
    EXPECT_EQ(errno, ELOOP);
    unsigned char b = 1;
    EXPECT_FALSE(WriteStruct(file_, u"LOGIN", u"S", &b, 1));
    EXPECT_TRUE(fs::is_symlink(file_));
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  std::ifstream in(secret, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// SameName compares section and key names as the file's lookups do.
TEST(ProfileNames, SameNameIgnoresCaseAndBlanksAtTheEnds) {
  struct Case {
    std::u16string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {u"PASSWORD", u"password", true},  {u" PassWord\t", u"PASSWORD", true},
      {u"PASSWORD", u"PASS WORD", false}, {u"PASSWORD", u"PASSWORDS", false},
      {u"", u"  ", true},                 {u"\u00c9", u"\u00e9", false},  // ASCII case only
  };
  for (const Case& c : cases)
    EXPECT_EQ(SameName(c.a, c.b), c.same) << kivo::codepage::Utf16ToUtf8(c.a);
}

// Where the folder forbids the replace, the file is rewritten in place; a full disk must
// not leave it cut. Run for real on a tiny file system mounted in a mount namespace of
// its own (root only; skipped where mounting is not allowed).
TEST_F(ProfileTest, FullDiskLeavesAnInPlaceWriteUndone) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a small file system and acting as nobody need root";
  constexpr int kCannotMount = 77;
  const fs::path disk = dir_ / "disk";
  fs::create_directory(disk);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string before =
      "; kept\r\n[LOGIN]\r\nUSERNAME=ent\r\nPASSWORD=" + std::string(3000, 'p') + "\r\nVALID=1\r\n";
  const std::u16string longer(6000, u'q');
  const std::u16string shorter = u"short";
  const std::string afterShort = "; kept\r\n[LOGIN]\r\nUSERNAME=ent\r\nPASSWORD=short\r\nVALID=1\r\n";

  // The child reports: 0 all as expected, 1 the long write succeeded, 2 the file changed,
  // 3 the short write failed or was wrong, 4 setting up failed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 4;
    try {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        ::_exit(kCannotMount);
      const fs::path folder = disk / "app";
      const fs::path file = folder / "setting.dat";
      if (::mkdir(folder.c_str(), 0755) != 0) ::_exit(4);
      {
        std::ofstream f(file, std::ios::binary);
        f << before;
      }
      if (::chown(file.c_str(), kivo::testing::kNobody, kivo::testing::kNoGroup) != 0) ::_exit(4);
      // Fill every free block.
      const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'f');
      while (::write(filler, block.data(), block.size()) > 0) {
      }
      while (::write(filler, block.data(), 1) > 0) {
      }
      ::close(filler);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kivo::testing::kNoGroup) != 0 ||
          ::setuid(kivo::testing::kNobody) != 0)
        ::_exit(kivo::testing::kCannotBecomeNobody);
      auto contents = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
      };
      if (WriteString(file, u"LOGIN", u"PASSWORD", longer)) code = 1;
      else if (contents() != before) code = 2;
      else if (!WriteString(file, u"LOGIN", u"PASSWORD", shorter) || contents() != afterShort) code = 3;
      else code = 0;
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == kCannotMount) GTEST_SKIP() << "cannot mount a small file system here";
  if (code == kivo::testing::kCannotBecomeNobody)
    GTEST_SKIP() << "this system does not let root become nobody (65534)";
  EXPECT_NE(code, 1) << "a write that the disk could not hold reported success";
  EXPECT_NE(code, 2) << "a write that the disk could not hold left the file changed";
  EXPECT_NE(code, 3) << "a write that fits failed after the refused one";
  EXPECT_EQ(code, 0);
}

namespace {

// Runs `call` on a thread of its own; when it has not returned after `limit` of real time
// (a writer or reader stuck on something another user holds), `unstick` is run so that it
// can end, and false is returned.
template <typename Call, typename Unstick>
bool ReturnsWithoutHelp(Call call, Unstick unstick, std::chrono::seconds limit = 5s) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  unstick();
  done.wait();
  return false;
}

}  // namespace

// Anyone who may open the folder can take the writers' lock. With nobody holding it, root's
// write gives up after a bounded wait, says why, and leaves the file as it was; once nobody
// lets go, writes go through again.
TEST_F(ProfileTest, AFolderLockAnotherUserHoldsStallsNoWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user (nobody) needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Put("[LOGIN]\r\nVALID=1\r\n");
  kivo::writelock::testing::HeldByNobody holder(dir_.string());
  if (!holder.Held()) GTEST_SKIP() << "nobody could not take the folder's lock here";
  kivo::writelock::testing::PausesOnlyClock clock;
  kivo::writelock::ScopedClock useClock(clock);
  bool written = true;
  int error = 0;
  EXPECT_TRUE(ReturnsWithoutHelp(
      [&] {
        written = WriteString(file_, u"LOGIN", u"VALID", u"0");
        error = errno;
      },
      [&] { holder.Release(); }))
      << "the writer waited for as long as nobody held the lock";
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EWOULDBLOCK);
  EXPECT_NE(ErrorText(error).find("lock of its folder"), std::string::npos) << ErrorText(error);
  EXPECT_GE(clock.Waited(), kivo::writelock::kLongestWait);
  EXPECT_EQ(Bytes(), "[LOGIN]\r\nVALID=1\r\n");
  holder.Release();
  EXPECT_TRUE(WriteString(file_, u"LOGIN", u"VALID", u"0"));
  EXPECT_EQ(Bytes(), "[LOGIN]\r\nVALID=0\r\n");
}

// nobody puts something other than a regular file where root reads an INI file, in a
// folder open to all: a read gives the default at once, never waits on a FIFO, and never
// reads through a link; a write fails.
TEST_F(ProfileTest, ReadsTakeOnlyARegularFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user (nobody) needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  const fs::path secret = dir_ / "secret.ini";
  {
    std::ofstream out(secret, std::ios::binary);
    out << "[LOGIN]\r\nPASSWORD=root's\r\n";
  }
  const std::string place = file_.string();
  const std::string fifo = (dir_ / "fifo").string();
  struct Case {
    const char* what;
    std::function<int()> plant;  // run as nobody
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(place.c_str(), 0666) == 0 ? 0 : 1; }},
      {"a link to root's file", [&] { return ::symlink(secret.c_str(), place.c_str()) == 0 ? 0 : 1; }},
      {"a link to a FIFO",
       [&] {
         return ::mkfifo(fifo.c_str(), 0666) == 0 && ::symlink(fifo.c_str(), place.c_str()) == 0 ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file_);
    fs::remove(fifo);
    const int planted = kivo::testing::RunAsNobody(c.plant);
    if (planted == kivo::testing::kCannotBecomeNobody)
      GTEST_SKIP() << "this system does not let root become nobody (65534)";
    ASSERT_EQ(planted, 0);
    std::u16string value = u"<none>";
    bool written = true;
    EXPECT_TRUE(ReturnsWithoutHelp([&] {
                                     value = Get(u"LOGIN", u"PASSWORD");
                                     written = WriteString(file_, u"LOGIN", u"PASSWORD", u"x");
                                   },
                                   [&] {
                                     // A writer at the other end lets the read end.
                                     const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                                     const int v = ::open(place.c_str(), O_WRONLY | O_NONBLOCK);
                                     if (w >= 0) ::close(w);
                                     if (v >= 0) ::close(v);
                                   }))
        << "the read or the write waited on a FIFO";
    EXPECT_EQ(kivo::codepage::Utf16ToUtf8(value), "DEF");
    EXPECT_FALSE(written);
  }
}

// The panel runs as a member of the administrators' group and saves setting.dat (0660, the
// group's) in a program folder only root may write: the file is rewritten in place.
TEST_F(ProfileTest, AGroupMemberSavesTheGroupsFileInAFolderOnlyRootMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a group member (nobody) needs root";
  const gid_t group = 4243;  // a throwaway group: tests run as root, any id will do
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Put("; kept\r\n[LOGIN]\r\nUSERNAME=old\r\n");
  ASSERT_EQ(::chown(file_.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0660), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  const std::string path = file_.string();
  const int saved = kivo::testing::RunAsNobody(
      [&] { return WriteString(path, u"LOGIN", u"USERNAME", u"ent") ? 0 : 1; }, {group});
  if (saved == kivo::testing::kCannotBecomeNobody)
    GTEST_SKIP() << "this system does not let root become nobody (65534)";
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(Bytes(), "; kept\r\n[LOGIN]\r\nUSERNAME=ent\r\n");
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, group);
  EXPECT_EQ(after.st_mode & 07777, 0660u);
  const int others = kivo::testing::RunAsNobody(
      [&] { return WriteString(path, u"LOGIN", u"USERNAME", u"theirs") ? 1 : 0; });
  EXPECT_EQ(others, 0) << "a user outside the group wrote the file";
  EXPECT_EQ(Bytes(), "; kept\r\n[LOGIN]\r\nUSERNAME=ent\r\n");
}
