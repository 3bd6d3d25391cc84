/*
 * Tests the start-up steps that need no database: Init reading the settings file, the folders
 * placed under the configured program folder, the purge of the temporary folder, the log files,
 * the key container under XDG_DATA_HOME, and the command event name derived from the settings
 * path. Each fixture test hands its logs, settings, folders and PID lock to one CServiceStartup,
 * whose steps fill them in. InitWith writes the settings text and runs Init with a pause that
 * returns at once. Each test then reads the log files under LogFiles/SMTPR to see how far start-up
 * got.
 */
#include "service/ServiceStartup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "log/ServiceLogs.h"
#include "platform/PidLock.h"
#include "support/ChildProcess.h"

namespace {

using testsupport::ReadFileText;
using testsupport::RunToEnd;
using testsupport::TempFolder;
using testsupport::WriteFileText;

// The activity line Init writes when the settings give no usable connection string.
const char* kNoConnString = " 1,3,Cannot read database connection string.\r\n";

// The day's activity log ("YYYYMMDD.log") or system error log ("SysErr_...") of a program folder.
std::string LogOf(const std::filesystem::path& programFolder, bool sysErr) {
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(programFolder / "LogFiles/SMTPR", ec)) {
        std::string name = entry.path().filename().string();
        // Tests whether the name starts with SysErr_ against sysErr, so false returns the first
        // other file, taken as the day's activity log; a missing folder gives an empty string.
        if ((name.rfind("SysErr_", 0) == 0) == sysErr) return ReadFileText(entry.path());
    }
    return {};
}

// The service and the admin tool name the command event after the settings file, however
// its path is written; two settings files never share one.
TEST(CommandEventNameTest, OneNamePerSettingsFile) {
    TempFolder folder("eventname");
    WriteFileText(folder / "a.conf", "");
    // The name is the prefix plus 16 characters; the path is normalized first, so ./sub/.. gives
    // the same name, while b.conf gets a different one.
    const std::string name = CommandEventNameFor(folder / "a.conf");
    EXPECT_EQ(name.rfind("/KM4_COMMAND_EVENT_", 0), 0u);
    EXPECT_EQ(name.size(), std::string("/KM4_COMMAND_EVENT_").size() + 16);
    EXPECT_EQ(CommandEventNameFor(folder.path.string() + "/./sub/../a.conf"), name);
    EXPECT_NE(CommandEventNameFor(folder / "b.conf"), name);
}

class ServiceStartupTest : public ::testing::Test {
protected:
    // Points this process's XDG_DATA_HOME at the test folder so the key container lands there;
    // TearDown unsets it so that later tests do not inherit it.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (folder / "xdg").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    // Runs Init with a settings file of the given text; the program folder is moved into
    // the test's folder unless the text names one itself.
    bool InitWith(const std::string& settings) {
        WriteFileText(folder / "system.conf", settings);
        startup.SetSettingsPath(folder / "system.conf");
        // A pause that returns at once keeps connection retries from slowing the test.
        startup.SetRetryPause([] {});
        return startup.Init();
    }

    TempFolder folder{"config"};
    CServiceLogs logs;
    CServiceSettings settings;
    CServiceFolders folders;
    platform::CPidLock pidLock;
    CServiceStartup startup{{logs, settings, folders, pidLock}};
};

TEST_F(ServiceStartupTest, MissingOrEmptyConnectionStringStopsStartUp) {
    const std::string programFolder = "Program Folder=" + (folder / "data") + "\n";
    // Each text lacks a usable connection string: none, empty, blanks only, commented out, a name
    // in the wrong case, or 513 characters.
    const std::string cases[] = {
        programFolder,
        programFolder + "Conn String=\n",
        programFolder + "Conn String=   \t\n",
        programFolder + "# Conn String=sqlite:kova.db\n",
        programFolder + "conn string=sqlite:kova.db\n",  // names compare exactly
        programFolder + "Conn String=" + std::string(513, 'x') + "\n",
    };
    for (const auto& settings : cases) {
        // The data folder is removed before each case so that one case's log is never read for the
        // next.
        std::filesystem::remove_all(folder / "data");
        EXPECT_FALSE(InitWith(settings)) << settings;
        std::string log = LogOf(folder.path / "data", false);
        EXPECT_NE(log.find(kNoConnString), std::string::npos) << settings;
        // The crypt context lines come from the key container step, so their absence shows that
        // Init stopped at the connection string.
        EXPECT_EQ(log.find("crypt context"), std::string::npos)
            << "start-up went on past the connection string";
    }
}

TEST_F(ServiceStartupTest, ProgramFolderMovesEveryFolderAndCreatesMissingParents) {
    std::filesystem::path programFolder = folder.path / "srv/kova/4.0";
    std::filesystem::create_directories(programFolder / "TempFiles/SMTPR/leftover-dir");
    WriteFileText((programFolder / "TempFiles/SMTPR/left.tmp").string(),
                  "left from an earlier run");
    // An accepted batch upload and its side file outlive the restart.
    WriteFileText((programFolder / "TempFiles/SMTPR/upload.xdat").string(), "a batch");
    WriteFileText((programFolder / "TempFiles/SMTPR/upload.xkey").string(), "0\n0\nkey");
    // Left by an earlier run: older than the current second, which the purge keeps.
    for (const char* left : {"TempFiles/SMTPR/left.tmp", "TempFiles/SMTPR/leftover-dir"})
        std::filesystem::last_write_time(
            programFolder / left,
            std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    // Ensures there is no LogFiles folder before Init, so the log folder has to be created by
    // start-up.
    std::filesystem::remove_all(programFolder / "LogFiles");

    // The trailing slash is dropped: folders.program equals the path without it, and every other
    // folder is built below it.
    InitWith("Program Folder=" + programFolder.string() + "/\n");
    EXPECT_EQ(folders.program, programFolder.string());
    EXPECT_EQ(folders.temp, (programFolder / "TempFiles/SMTPR").string());
    EXPECT_EQ(folders.log, (programFolder / "LogFiles/SMTPR").string());
    EXPECT_EQ(folders.campaign, (programFolder / "Campaign").string());
    EXPECT_EQ(folders.securePdf, (programFolder / "SecurePDF").string());
    for (const char* sub : {"TempFiles/SMTPR", "LogFiles/SMTPR", "Campaign", "SecurePDF"})
        EXPECT_TRUE(std::filesystem::is_directory(programFolder / sub)) << sub;
    EXPECT_FALSE(std::filesystem::exists(programFolder / "TempFiles/SMTPR/left.tmp"))
        << "the temporary folder is emptied at start";
    EXPECT_FALSE(std::filesystem::exists(programFolder / "TempFiles/SMTPR/leftover-dir"));
    EXPECT_TRUE(std::filesystem::exists(programFolder / "TempFiles/SMTPR/upload.xdat"));
    EXPECT_TRUE(std::filesystem::exists(programFolder / "TempFiles/SMTPR/upload.xkey"));
    EXPECT_EQ(LogOf(programFolder, false)
                  .rfind("#Software: KOVA Zozadu SMTP Receiver\r\n#Version: 4.0\r\n#Date: ", 0),
              0u);
    // The SysErr log starts with the same software line as the activity log.
    EXPECT_EQ(LogOf(programFolder, true).rfind("#Software: KOVA Zozadu SMTP Receiver\r\n", 0), 0u);
}

TEST_F(ServiceStartupTest, KeyContainerIsCreatedOnceThenAcquired) {
    // Folders and logs are prepared by hand, so CheckKeyContainer runs on its own without Init.
    ASSERT_TRUE(startup.InitFolders((folder / "data")));
    startup.CreateLogFiles();
    // The first call logs that it cannot acquire the context and then creates the container; the
    // second acquires it, so the created line must come before the acquired one.
    startup.CheckKeyContainer();
    startup.CheckKeyContainer();
    std::string log = LogOf(folder.path / "data", false);
    EXPECT_NE(log.find(" 1,3,Cannot acquire crypt context(2).\r\n"), std::string::npos) << log;
    size_t created = log.find(" 1,3,Created a new key container successfully.\r\n");
    size_t acquired = log.find(" 1,3,Acquired crypt context successfully.\r\n");
    ASSERT_NE(created, std::string::npos) << log;
    ASSERT_NE(acquired, std::string::npos) << log;
    EXPECT_LT(created, acquired);
}

// Without a settings file nothing is created anywhere: the program ends with status 1 (and
// says why on standard error) instead of logging into the executable's folder.
TEST(ServiceStartupProgramTest, MissingSettingsFileEndsTheStartWithItsReason) {
    TempFolder folder("nosettings");
    std::string program = folder / "kovaziruzo4";
    // The executable is copied into the test folder, so a log folder made next to it would appear
    // as folder/LogFiles.
    std::filesystem::copy_file(KOVA_BIN_DIR "/kovaziruzo4", program);
    auto result = RunToEnd({program, "-config", folder / "absent.conf", "-debug"},
                           {{"XDG_DATA_HOME", folder / "xdg"}, {"NOTIFY_SOCKET", std::nullopt}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(folder.path / "LogFiles"));
}

}  // namespace
