#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/testing/as_nobody.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kivo::eventlog::Type;

namespace {

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kivo-eventlog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "events.log";
        setenv("KIVO_EVENTLOG", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KIVO_EVENTLOG");
        fs::remove_all(dir_);
    }
    // "yyyy-mm-dd hh:mm:ss " then the rest, which is returned; empty when the stamp is wrong.
    static std::string AfterStamp(const std::string& line) {
        const std::string form = "dddd-dd-dd dd:dd:dd ";
        if (line.size() < form.size()) return {};
        for (std::size_t i = 0; i < form.size(); ++i) {
            bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
            if (form[i] == 'd' ? !digit : line[i] != form[i]) return {};
        }
        return line.substr(form.size());
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(file_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    fs::path dir_, file_;
};

TEST_F(EventLogTest, AppendsOneLinePerEntryWithTimeSourceTypeText) {
    EXPECT_TRUE(kivo::eventlog::Write(u"KivoSMSService", Type::Error,
                                      u"Service starting failed : \"无法打开\""));
    EXPECT_TRUE(kivo::eventlog::Write(std::string_view("Warden"), Type::Warning, "w"));
    EXPECT_TRUE(kivo::eventlog::Write(std::string_view("Warden"), Type::Information, "i"));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(AfterStamp(lines[0]), "KivoSMSService error Service starting failed : \"无法打开\"") << lines[0];
    EXPECT_EQ(AfterStamp(lines[1]), "Warden warning w") << lines[1];
    EXPECT_EQ(AfterStamp(lines[2]), "Warden info i") << lines[2];
}

TEST_F(EventLogTest, LineBreaksInTextStayOnOneLine) {
    EXPECT_TRUE(kivo::eventlog::Write(std::string_view("S"), Type::Error, "a\r\nb\nc"));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("S error a  b c"), std::string::npos) << lines[0];
}

// ESC and the other control characters are escaped, so that reading the file on a
// terminal runs no control sequence; TAB stays.
TEST_F(EventLogTest, ControlCharactersInTextAreEscaped) {
    EXPECT_TRUE(kivo::eventlog::Write(std::string_view("S\x1b[1m"), Type::Error,
                                      "a\x1b[2Jb\x07" "c\x7f\x01" "d\te"));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterStamp(lines[0]), "S\\x1b[1m error a\\x1b[2Jb\\x07c\\x7f\\x01d\te") << lines[0];
}

// The file is opened without following a link and without waiting on a FIFO: what lies
// in its place that is not a regular file of this user (or root) is not written.
TEST_F(EventLogTest, ALinkOrFifoInTheFilesPlaceIsNotWritten) {
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "kept\n";
    // A link.
    fs::create_symlink(target, file_);
    EXPECT_FALSE(kivo::eventlog::Write(std::string_view("S"), Type::Error, "through a link"));
    EXPECT_TRUE(fs::is_symlink(file_));
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_FALSE(std::getline(in, kept));
    // A FIFO with a reader waiting at its other end.
    fs::remove(file_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    const int reader = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(kivo::eventlog::Write(std::string_view("S"), Type::Error, "into a fifo"));
    char buffer[64];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "the entry went into the FIFO";
    ::close(reader);
    // A file another user made beforehand.
    fs::remove(file_);
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of nobody's needs root";
    std::ofstream(file_) << "theirs\n";
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(kivo::eventlog::Write(std::string_view("S"), Type::Error, "into nobody's file"));
    EXPECT_EQ(Lines(), std::vector<std::string>{"theirs"});
}

// The entries carry mobile numbers: a new file is for its owner and group only, whatever
// the umask, and another user cannot read it.
TEST_F(EventLogTest, NewFileIsNotReadableByOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user (nobody) needs root";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const mode_t old = ::umask(0);
    const bool written = kivo::eventlog::Write(std::string_view("S"), Type::Information, "13800000000");
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::string path = file_.string();
    const int read = kivo::testing::RunAsNobody([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        return fd < 0 && errno == EACCES ? 0 : 1;
    });
    if (read == kivo::testing::kCannotBecomeNobody)
        GTEST_SKIP() << "this system does not let root become nobody (65534)";
    EXPECT_EQ(read, 0) << "nobody could read the new event log";
}

TEST_F(EventLogTest, UnwritableFileReportsFailure) {
    setenv("KIVO_EVENTLOG", (dir_ / "missing" / "events.log").c_str(), 1);
    EXPECT_FALSE(kivo::eventlog::Write(std::string_view("S"), Type::Error, "x"));
}

TEST_F(EventLogTest, NoFileWhenUnset) {
    unsetenv("KIVO_EVENTLOG");
    EXPECT_TRUE(kivo::eventlog::FilePath().empty());
    EXPECT_TRUE(kivo::eventlog::Write(std::string_view("S"), Type::Information, "only syslog"));
    EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
