// The real kovaziruzo4 executable, run as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/NamedSemaphore.h"
#include "support/ChildProcess.h"
#include "support/NotifySocket.h"
#include "support/TestSemaphore.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ReadFileText;
using testsupport::RunToEnd;
using testsupport::TempFolder;
using testsupport::WriteFileText;
using Env = std::map<std::string, std::optional<std::string>>;

// Every test runs this built executable; the build supplies KOVA_BIN_DIR as a string literal that
// joins with the file name.
const std::string kProgram = KOVA_BIN_DIR "/kovaziruzo4";
// ReadUntil waits for this prompt, so each time it appears again the program is still running
// after the line it was given.
const std::string kPrompt = "To exit this program, press x and enter key.\n";
// Every activity log starts with this text; the date after it varies, so tests match only this
// prefix with rfind(..., 0).
const std::string kHeader = "#Software: KOVA Zozadu SMTP Receiver\r\n#Version: 4.0\r\n#Date: ";

// The day's activity log of a program folder ("YYYYMMDD.log"), empty when there is none.
std::string ActivityLogOf(const std::filesystem::path& programFolder) {
    // With the error_code overload, a missing log folder does not throw: the loop runs zero times
    // and the function returns an empty string.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(programFolder / "LogFiles/SMTPR", ec)) {
        std::string name = entry.path().filename().string();
        // Twelve characters that start with a digit match "YYYYMMDD.log" (8 + 4) and skip the
        // SysErr_ log in the same folder; the first match is returned, so one day's log is
        // expected.
        if (name.size() == 12 && std::isdigit(static_cast<unsigned char>(name[0])))
            return ReadFileText(entry.path());
    }
    return {};
}

// Each test gets a fresh TempFolder, a unit folder inside it and semaphore names of its own, so no
// test writes to system unit folders or shares names with another run.
class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // writing to a child that has ended is an error, not our end
        // The unit folder has to exist before -install, because a missing one is reported as an
        // OpenSCManager failure (see MissingUnitFolderIsReported).
        std::filesystem::create_directories(folder.path / "units");
    }
    // Unit folder and XDG data home point into the test folder; NOTIFY_SOCKET maps to nullopt
    // here, and only the service-mode test gives it a value.
    Env Environment() {
        return {{"KOVA_UNIT_DIR", folder / "units"},
                {"XDG_DATA_HOME", folder / "xdg"},
                {"NOTIFY_SOCKET", std::nullopt}};
    }
    // Puts the executable first and merges the caller's variables over the defaults; a key in env
    // replaces the default of the same name, as KOVA_UNIT_DIR does in MissingUnitFolderIsReported.
    testsupport::RunResult Run(std::vector<std::string> arguments, Env env = {}) {
        arguments.insert(arguments.begin(), kProgram);
        Env all = Environment();
        for (auto& [k, v] : env) all[k] = v;
        return RunToEnd(arguments, all);
    }
    // The unit file that -install writes into KOVA_UNIT_DIR.
    std::string UnitPath() { return folder / "units/kovaziruzo4.service"; }
    bool UnitExists() { return std::filesystem::exists(UnitPath()); }
    // A settings file whose program folder lies in missing folders of the test's own, and
    // its database, made by the admin tool; the receiver listens on a port of the system's
    // choice, the named semaphores are the test's own and the metrics endpoint (whose default
    // port all would share) is off, so that parallel runs never collide.
    std::string WriteSettings() {
        std::string path = folder / "system.conf";
        WriteFileText(path,
                      "# test settings\nProgram Folder=" + (folder / "data/deep") +
                          "\nConn String=sqlite:kova.db\nCommand Event=" + commandEvent.Name() +
                          "\nShare Send Limit=" + shareSendLimit.Name() + "\nMetrics Address=\n");
        for (std::vector<std::string> command : {std::vector<std::string>{"init-db"},
                                                 {"set-smtp", "ServerPort", "0"},
                                                 {"set-smtp", "ServerIP", "127.0.0.1"}}) {
            // The initializer-list insert puts the tool, --config and the path before the command
            // words, e.g. kova-admin --config <path> set-smtp ServerPort 0.
            command.insert(command.begin(), {KOVA_BIN_DIR "/kova-admin", "--config", path});
            auto result = RunToEnd(command, Environment());
            // A failing admin command only records a test failure; the remaining commands still
            // run and the path is returned anyway.
            EXPECT_EQ(result.exitCode, 0) << result.output;
        }
        return path;
    }

    TempFolder folder{"program"};
    // WriteSettings puts these names into the settings file, and the debug test checks that the
    // program opened semaphores by exactly these names.
    testsupport::TestSemaphoreName commandEvent{"KM4_COMMAND_EVENT"};
    testsupport::TestSemaphoreName shareSendLimit{"ShareSendLimit"};
};

TEST_F(ServiceProgramTest, InstallWritesTheUnitAndRemoveDeletesIt) {
    auto installed = Run({"-install"});
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.output, "KOVA Zozadu 4 Service installed.\n");
    std::string unit = ReadFileText(UnitPath());
    std::string executable = std::filesystem::canonical(kProgram).string();
    // The unit's ExecStart holds the canonical path of the executable, so the test resolves
    // kProgram the same way before searching.
    EXPECT_NE(unit.find("\nExecStart=" + executable + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestartSec=60\n"), std::string::npos);
    EXPECT_NE(unit.find("Description=KOVA Zozadu 4 Service - "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(UnitPath().c_str(), &st), 0);
    // Only the permission bits are compared: 0644 means owner read-write and read-only for
    // everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A second install leaves the existing unit in place and reports the create step's errno 17
    // (EEXIST).
    EXPECT_EQ(Run({"-install"}).output, "CreateService failed - File exists (17)\n");
    EXPECT_EQ(ReadFileText(UnitPath()), unit) << "an installed unit is never overwritten";

    auto removed = Run({"-remove"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.output, "KOVA Zozadu 4 Service removed.\n");
    EXPECT_FALSE(UnitExists());
    // Removing a unit that is gone reports errno 2 from the OpenService step.
    EXPECT_EQ(Run({"-remove"}).output, "OpenService failed - No such file or directory (2)\n");
}

// One command line, whether a unit exists before it runs, the exact console output expected, and
// whether a unit exists afterwards.
struct CommandCase {
    std::vector<std::string> arguments;
    bool installedBefore;
    std::string output;
    bool unitAfterwards;
};

TEST_F(ServiceProgramTest, CommandLineTable) {
    std::vector<std::string> tooMany{"-install"};
    // One -install and 64 more options, 65 arguments in all; the program cannot parse this line.
    for (int i = 0; i < 64; ++i) tooMany.push_back("-o" + std::to_string(i));
    // How to read the rows: -silent empties the output but the action still happens. With both
    // -install and -remove, the install is done and reported in either order. A leading word, a
    // repeated option, two values or too many options print nothing and leave the unit as it was,
    // even when one was installed before.
    const CommandCase cases[] = {
        {{"-install", "-silent"}, false, "", true},
        {{"-remove", "-install"}, false, "KOVA Zozadu 4 Service installed.\n", true},
        {{"-install", "-remove"}, false, "KOVA Zozadu 4 Service installed.\n", true},
        {{"-remove", "-silent"}, true, "", false},
        {{"-silent", "-remove"}, false, "", false},
        // Command lines that cannot be parsed do nothing at all.
        {{"word", "-install"}, false, "", false},
        {{"-install", "-install"}, false, "", false},
        {{"-install", "value", "more"}, false, "", false},
        {{"-remove", "-remove"}, true, "", true},
        {tooMany, false, "", false},
    };
    for (const auto& c : cases) {
        // Each case starts with no unit; installedBefore cases install silently first, so the
        // output compared is only the case's own.
        std::filesystem::remove(UnitPath());
        if (c.installedBefore) Run({"-install", "-silent"});
        std::string line;
        // The joined arguments label any failing expectation with its command line.
        for (const auto& a : c.arguments) line += a + " ";
        auto result = Run(c.arguments);
        // Every case, whether it parses or not, ends with status 0.
        EXPECT_EQ(result.exitCode, 0) << line;
        EXPECT_EQ(result.output, c.output) << line;
        EXPECT_EQ(UnitExists(), c.unitAfterwards) << line;
    }
}

TEST_F(ServiceProgramTest, InstallCarriesTheSettingsFileIntoTheUnit) {
    std::string settings = folder / "my settings/system.conf";
    // The settings path contains a space, so the unit has to quote it; the check looks for -config
    // followed by the quoted path at the end of a line.
    EXPECT_EQ(Run({"-install", "-config", settings}).output, "KOVA Zozadu 4 Service installed.\n");
    EXPECT_NE(ReadFileText(UnitPath()).find(" -config \"" + settings + "\"\n"), std::string::npos)
        << ReadFileText(UnitPath());
}

// When the unit folder is missing, both commands stop at their first step and report errno 2 under
// the OpenSCManager name.
TEST_F(ServiceProgramTest, MissingUnitFolderIsReported) {
    Env env{{"KOVA_UNIT_DIR", folder / "no-such-folder"}};
    EXPECT_EQ(Run({"-install"}, env).output,
              "OpenSCManager failed - No such file or directory (2)\n");
    EXPECT_EQ(Run({"-remove"}, env).output,
              "OpenSCManager failed - No such file or directory (2)\n");
}

TEST_F(ServiceProgramTest, ConfigWithoutPathIsRefused) {
    // When -config is the last argument it has no path; the program ends with status 2 and
    // installs nothing.
    EXPECT_EQ(Run({"-install", "-config"}).exitCode, 2);
    EXPECT_FALSE(UnitExists());
}

TEST_F(ServiceProgramTest, CreateKeysetMakesThePrivateKeyFileOnce) {
    auto first = Run({"-create_keyset"});
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.output, "");
    // The key lives under XDG_DATA_HOME, which the fixture points into the test folder.
    std::string keyPath = folder / "xdg/kova-zozadu/default.keyset";
    std::string key = ReadFileText(keyPath);
    // The key file holds 32 bytes and can be read and written only by its owner (0600).
    EXPECT_EQ(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second run keeps the existing key: the content equals the first one's.
    Run({"-create_keyset"});
    EXPECT_EQ(ReadFileText(keyPath), key);
}

// Console mode of the real program in a data folder of its own.
TEST_F(ServiceProgramTest, DebugRunsInTheConsoleUntilX) {
    ChildProcess child;
    Env env = Environment();
    ASSERT_TRUE(child.Start({kProgram, "-config", WriteSettings(), "-debug"}, env));
    // The first prompt shows that console mode was reached before the semaphores are probed.
    ASSERT_TRUE(child.ReadUntil(kPrompt, 1));
    // The service's semaphores have the names of the settings file.
    for (const std::string& name : {commandEvent.Name(), shareSendLimit.Name()}) {
        // Opening succeeds only once the program has created the semaphore; each try uses a fresh
        // CNamedSemaphore and tries repeat every 10 ms for up to 60 seconds.
        auto opened = [&] { return platform::CNamedSemaphore().Open(name); };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!opened() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(opened()) << name;
    }
    // Only a lowercase x alone on its line ends the program: after X and after "x " the prompt
    // must come back; both results are checked after the exit.
    bool keptRunningAfterX = false, keptRunningAfterXBlank = false;
    child.WriteStdin("X\n");
    keptRunningAfterX = child.ReadUntil(kPrompt, 2);
    child.WriteStdin("x \n");
    keptRunningAfterXBlank = child.ReadUntil(kPrompt, 3);
    child.WriteStdin("x\n");
    // Wait gives the child's raw status, which must be a normal exit with code 0.
    auto status = child.Wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    std::filesystem::path programFolder = folder.path / "data/deep";
    // Start-up creates all four subfolders below the configured program folder, including the
    // parents that were missing.
    for (const char* sub : {"TempFiles/SMTPR", "LogFiles/SMTPR", "Campaign", "SecurePDF"})
        EXPECT_TRUE(std::filesystem::is_directory(programFolder / sub)) << sub;
    std::string log = ActivityLogOf(programFolder);
    EXPECT_EQ(log.rfind(kHeader, 0), 0u) << log;
    // The XDG data home starts empty, so this run has to create the key container.
    EXPECT_NE(log.find(" 1,3,Created a new key container successfully.\r\n"), std::string::npos)
        << log;
    size_t stopped = log.find(" 1,2,SMTP Receiving Service stopped.\r\n");
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_TRUE(keptRunningAfterX) << "X stopped the program";
    EXPECT_TRUE(keptRunningAfterXBlank) << "\"x \" stopped the program";
    size_t started = log.find(" 1,1,SMTP Receiving Service started.\r\n");
    EXPECT_NE(started, std::string::npos) << log;
    // The started line has to come before the stopped line in the same log.
    EXPECT_LT(started, stopped);
    EXPECT_EQ(log.find("Fail to initialize"), std::string::npos) << log;
}

// Service mode: READY=1 to systemd, then the stop through SIGTERM or by the service itself.
TEST_F(ServiceProgramTest, ServiceModeTalksToSystemdAndStops) {
    // The test listens on this socket; its path goes to the program as NOTIFY_SOCKET.
    testsupport::NotifySocket notify(folder / "notify.sock");
    ASSERT_TRUE(notify.IsOpen());

    Env env = Environment();
    env["NOTIFY_SOCKET"] = notify.Path();
    ChildProcess child;
    ASSERT_TRUE(child.Start({kProgram, "-config", WriteSettings()}, env));
    // Service mode runs with no console input: stdin is closed at once.
    child.CloseStdin();
    // Ready only once the listener accepts, with what the service is doing.
    EXPECT_EQ(notify.Receive().rfind("READY=1\nSTATUS=listening on 127.0.0.1:", 0), 0u);
    std::filesystem::path programFolder = folder.path / "data/deep";
    // Start-up ends with the started line (or with the configuration failure, after which
    // the service stops by itself and the test below fails on the missing started line).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string log;
    // Polls the activity log every 10 ms for up to 60 seconds until it holds either the started
    // line or an initialization failure.
    while (std::chrono::steady_clock::now() < deadline) {
        log = ActivityLogOf(programFolder);
        if (log.find("Service started.") != std::string::npos ||
            log.find("Fail to initialize") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find(" 1,1,SMTP Receiving Service started.\r\n"), std::string::npos) << log;
    // SIGTERM is sent only after a successful start; after a failure the service stops on its own,
    // and either way STOPPING=1 has to be the next notification.
    if (log.find("Service started.") != std::string::npos) child.Signal(SIGTERM);
    EXPECT_EQ(notify.Receive().rfind("STOPPING=1\n", 0), 0u);
    auto status = child.Wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    // A stop through SIGTERM still ends with status 0 and writes the stopped line.
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(ActivityLogOf(programFolder).find(" 1,2,SMTP Receiving Service stopped.\r\n"),
              std::string::npos);
}

}  // namespace
