/*
 * Tests CLogFile against a temporary folder and a clock the fixture controls. Each open writes a
 * three-line '#' header, and each record gets an 'HH:MM:SS ' stamp. The file name comes from the
 * clock's date through the name pattern, so moving the date sends the next write to a new file.
 * The tests also check the length caps, the system-error and database-error formats, and that
 * records from concurrent writers stay whole.
 */
#include "log/LogFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "db/DbError.h"
#include "support/TestFiles.h"

using testsupport::ReadFileText;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder =
            std::filesystem::temp_directory_path() / testsupport::CurrentTestFolderName("kova-log");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The clock returns the fixture's now when called, so assigning now between writes moves the
    // log's time.
    platform::LocalClock Clock() {
        return [this] { return now; };
    }

    std::filesystem::path folder;
    // 2026-12-12 23:59:59 gives the file 20261212.log. The third field appears in neither the file
    // name nor the stamp.
    platform::LocalTime now{2026, 12, 6, 12, 23, 59, 59, 0};
};

TEST_F(LogFileTest, HeaderThenStampedRecords) {
    {
        CLogFile log("KOVA Zozadu SMTP Receiver", "4.0", folder.string(), "%04d%02d%02d.log", Clock());
        log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "SMTP Receiving Service started.");
    }
    EXPECT_EQ(
        ReadFileText((folder / "20261212.log").string()),
        "#Software: KOVA Zozadu SMTP Receiver\r\n#Version: 4.0\r\n#Date: 2026-12-12 23:59:59\r\n"
        "23:59:59 1,1,SMTP Receiving Service started.\r\n");
}

TEST_F(LogFileTest, TwoOpensOnOneDayGiveTwoHeaders) {
    for (int i = 0; i < 2; ++i) CLogFile log("S", "4.0", folder.string(), "%04d%02d%02d.log", Clock());
    std::string text = ReadFileText((folder / "20261212.log").string());
    // Two opens with three '#' header lines each make 6, so the second open appends to the file
    // rather than truncating it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 6);
}

TEST_F(LogFileTest, DayChangeOpensNextFileWithFreshHeader) {
    CLogFile log("S", "4.0", folder.string(), "%04d%02d%02d.log", Clock());
    log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "late");
    // One second past midnight, the write lands in 20261213.log under its own header, while 'late'
    // stays in 20261212.log.
    now = {2026, 12, 0, 13, 0, 0, 1, 0};
    log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "early");
    now = {2027, 1, 3, 13, 8, 0, 0, 0};  // a month without records
    log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "month");
    EXPECT_EQ(
        ReadFileText((folder / "20261213.log").string()),
        "#Software: S\r\n#Version: 4.0\r\n#Date: 2026-12-13 00:00:01\r\n00:00:01 1,1,early\r\n");
    EXPECT_NE(ReadFileText((folder / "20261212.log").string()).find("23:59:59 1,1,late\r\n"),
              std::string::npos);
    EXPECT_NE(ReadFileText((folder / "20270113.log").string()).find("08:00:00 1,1,month\r\n"),
              std::string::npos);
}

TEST_F(LogFileTest, MissingFolderDropsRecordsSilently) {
    CLogFile log("S", "4.0", (folder / "missing").string(), "%04d%02d%02d.log", Clock());
    EXPECT_FALSE(log.IsOpen());
    log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "dropped");
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST_F(LogFileTest, LongRecordsAreCutAndStillEndTheLine) {
    CLogFile log("S", "4.0", folder.string(), "%04d%02d%02d.log", Clock());
    std::string big(5000, 'x');
    log.Write(LogSource::kSession, LogCode::kInfo, "%s\r\n", big.c_str());
    log.WriteText("Ctx", big.c_str());
    log.Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "next");
    std::string text = ReadFileText(log.CurrentPath());
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> records;
    while (std::getline(lines, line)) records.push_back(line);
    // The text after the stamp is cut to 1,023 bytes including its CRLF. getline drops only the
    // LF, which leaves 9 + 1,021 + 1 = 1,031 characters. WriteText is capped the same way.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[3].size(), 9u + 1023u - 1u);  // stamp + 1,021 characters + CR
    EXPECT_EQ(records[4].size(), 9u + 1023u - 1u);
    EXPECT_EQ(records[5], "23:59:59 1,1,next\r");
}

TEST_F(LogFileTest, SystemErrorEntryEndsWithEmptyLine) {
    CLogFile log("S", "4.0", folder.string(), "SysErr_%04d%02d%02d.log", Clock());
    log.WriteSysError("CMailRelay::WriteMessage::CreateFile", ENOENT);
    std::string text = ReadFileText((folder / "SysErr_20261212.log").string());
    EXPECT_NE(text.find("23:59:59 CMailRelay::WriteMessage::CreateFile: No such file or directory\r\n\r\n"),
              std::string::npos);
}

TEST_F(LogFileTest, DatabaseErrorReportFormat) {
    // The code prints as 8 upper-case hex digits. The whole report is cut to 1,023 characters, as
    // the 3,000-character case shows.
    CDbError error(0x80004005u, "Unspecified error", "SQLite", "database is locked");
    EXPECT_EQ(CLogFile::FormatComError("CAppConfig::TestDBConn", error),
              "Database Error: CAppConfig::TestDBConn\r\n\tCode = 80004005\r\n\tCode meaning = "
              "Unspecified error\r\n\tSource = SQLite\r\n\tDescription = database is locked\r\n");
    CDbError huge(1, std::string(3000, 'm'), "s", "d");
    EXPECT_EQ(CLogFile::FormatComError("C", huge).size(), 1023u);
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleave) {
    CLogFile log("S", "4.0", folder.string(), "%04d%02d%02d.log", Clock());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&log, t] {
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 500; ++i)
                log.Write(LogSource::kSession, LogCode::kInfo, "%s\r\n", body.c_str());
        });
    for (auto& w : writers) w.join();
    std::istringstream lines(ReadFileText(log.CurrentPath()));
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        if (line[0] == '#') continue;
        ++records;
        // The length is a 9-character stamp, 4 for source and code with their commas, a 200-byte
        // body and the CR. Any interleaving would change this length or mix letters within a body.
        ASSERT_EQ(line.size(), 9u + 4u + 200u + 1u);
        std::string body = line.substr(13, 200);
        EXPECT_EQ(body, std::string(200, body[0]));
    }
    // 4 writers times 500 records each.
    EXPECT_EQ(records, 2000);
}

}  // namespace
