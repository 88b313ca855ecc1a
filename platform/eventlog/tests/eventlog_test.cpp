#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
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
