/*
 * Tests CNtService through a counting subclass in both run modes. Console mode reads lines from a
 * pipe standing in for the terminal and stops only on the line "x"; service mode reports READY,
 * STATUS and STOPPING over a notify socket, reloads on SIGHUP and stops on SIGTERM. Each run shown
 * calls OnStart once and OnStop once, also when the start fails or input ends. It also checks the
 * unit file text and its quoting, and install and remove through a shell script in place of
 * systemctl that logs its arguments and keeps a state file.
 */
#include "service/NtService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <future>

#include "service/MailerNtService.h"
#include "support/ChildProcess.h"
#include "support/NotifySocket.h"

namespace {

using testsupport::ReadFileText;
using testsupport::TempFolder;
using testsupport::WriteFileText;

// A service whose work only counts its starts and stops.
class CountingService : public CNtService {
public:
    CountingService() : CNtService("kova-test") {}
    // Returning startSucceeds lets a test make the start fail, which RunAsService reports with
    // StartFailure.
    bool OnStart(int, char**) override {
        ++starts;
        return startSucceeds;
    }
    void OnStop() override { ++stops; }
    std::string StartFailure() const override { return "the test says no"; }
    std::string RunningStatus() const override { return "counting"; }
    void OnReload() override { ++reloads; }
    bool startSucceeds = true;
    // Atomic because the run thread updates the counters while the test thread reads them.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> reloads{0};
};

// Reads a pipe until `text` occurs `count` times; the limit only guards against a hang.
bool ReadUntil(int fd, std::string& buffer, const std::string& text, int count) {
    // Counts every occurrence in the whole buffer, overlapping ones included, so callers pass a
    // running total such as the number of prompts so far.
    auto occurrences = [&] {
        int n = 0;
        for (size_t p = buffer.find(text); p != std::string::npos; p = buffer.find(text, p + 1))
            ++n;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (occurrences() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits at most 100 ms per read so the 60 s deadline is checked again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[512];
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // End of file or a read error means the text will not come.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Console mode with pipes standing in for the terminal.
class ConsoleModeTest : public ::testing::Test {
protected:
    // The console is set before RunInConsole starts on its own thread, and the first prompt is
    // awaited so typing and signals only follow once the console loop is ready.
    void SetUp() override {
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        service.SetConsole(in[0], out[1]);
        run = std::async(std::launch::async, [this] { return service.RunInConsole(0, nullptr); });
        ASSERT_TRUE(ReadUntil(out[0], output, CNtService::kConsolePrompt, 1));
    }
    void TearDown() override {
        // A run still going is stopped and awaited before the pipes are closed under it.
        if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            service.SignalStop();
            run.wait();
        }
        // A descriptor set to -1 was already closed by the test.
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
    }
    void Type(const std::string& text) {
        ASSERT_EQ(::write(in[1], text.data(), text.size()), (ssize_t)text.size());
    }
    bool Ended() { return run.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

    CountingService service;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    std::string output;
    std::future<int> run;
};

TEST_F(ConsoleModeTest, OnlyExactlyXEndsTheProgram) {
    // Uppercase, blanks around, a doubled letter, an empty line, two carriage returns and a word
    // must all leave the service running.
    const char* notExit[] = {"X\n", "x \n", " x\n", "xx\n", "\n", "x\r\r\n", "exit\n"};
    int prompts = 1;
    for (const char* line : notExit) {
        Type(line);
        // The next prompt shows that the line was read and judged.
        ASSERT_TRUE(ReadUntil(out[0], output, CNtService::kConsolePrompt, ++prompts)) << line;
        EXPECT_FALSE(service.StopEvent().IsSet()) << "stopped on " << line;
    }
    Type("x\n");
    ASSERT_TRUE(Ended());
    EXPECT_EQ(run.get(), 0);  // a stop asked for is a success
    EXPECT_EQ(service.starts, 1);
    EXPECT_EQ(service.stops, 1);
}

TEST_F(ConsoleModeTest, XWithCarriageReturnLineFeedEnds) {
    Type("x\r\n");
    ASSERT_TRUE(Ended());
    EXPECT_EQ(service.stops, 1);
}

TEST_F(ConsoleModeTest, LongLineEndingInXDoesNotEnd) {
    // 300 blanks then "x": the line ends in x but is not the command.
    Type(std::string(300, ' ') + "x\n");
    ASSERT_TRUE(ReadUntil(out[0], output, CNtService::kConsolePrompt, 2));
    EXPECT_FALSE(service.StopEvent().IsSet());
    Type("x\n");
    ASSERT_TRUE(Ended());
}

TEST_F(ConsoleModeTest, EndOfInputKeepsRunningUntilStopped) {
    Type("x");  // no line end: not a command
    ::close(in[1]);
    // Marked closed so TearDown does not close it again.
    in[1] = -1;
    ASSERT_TRUE(ReadUntil(out[0], output, "console input has ended", 1));
    EXPECT_FALSE(service.StopEvent().IsSet());
    // Still running 50 ms after input ended: end of input alone does not stop the service.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    service.SignalStop();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(service.stops, 1);
}

TEST_F(ConsoleModeTest, InterruptSignalStops) {
    // The first prompt is written after the signal handlers are in place.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(service.stops, 1);
}

TEST_F(ConsoleModeTest, WorkThatSignalsStopEndsConsoleMode) {
    service.SignalStop();  // what OnStart does when the configuration fails
    ASSERT_TRUE(Ended());
    EXPECT_EQ(service.stops, 1);
}

// Service mode: READY=1 to systemd, SIGTERM stops, STOPPING=1 before the work stops.
TEST(ServiceModeTest, NotifiesSystemdAndStopsOnTerminate) {
    TempFolder folder("notify");
    testsupport::NotifySocket notify(folder / "notify.sock");
    ASSERT_TRUE(notify.IsOpen());
    ::setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);

    CountingService service;
    auto run = std::async(std::launch::async, [&] { return service.RunAsService(); });
    // The first message is READY together with the text of RunningStatus.
    EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=counting");
    // SIGHUP reloads and the service goes on.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_EQ(notify.Receive(), "STATUS=counting");
    EXPECT_EQ(service.reloads, 1);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Only the start is checked; more may follow in the same message.
    EXPECT_EQ(notify.Receive().rfind("STOPPING=1\nSTATUS=stopping", 0), 0u);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(service.starts, 1);
    EXPECT_EQ(service.stops, 1);
    ::unsetenv("NOTIFY_SOCKET");

    // The stop control belongs to the service only while it runs.
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    // Once RunAsService returns, SIGTERM is back to the default action.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A start that fails is never reported ready: status 1, the reason to systemd, the work stopped.
TEST(ServiceModeTest, FailedStartExitsOneWithoutReady) {
    TempFolder folder("notify-fail");
    testsupport::NotifySocket notify(folder / "notify.sock");
    ASSERT_TRUE(notify.IsOpen());
    ::setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
    CountingService service;
    service.startSucceeds = false;
    EXPECT_EQ(service.RunAsService(), 1);
    // No READY is sent; the status holds StartFailure's text, and OnStop runs all the same.
    EXPECT_EQ(notify.Receive(), "STATUS=cannot start: the test says no");
    EXPECT_EQ(service.stops, 1);
    EXPECT_EQ(service.reloads, 0);
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(UnitFileTest, ArgumentsAreQuotedForSystemd) {
    // Plain paths stay as they are; a blank, quote, backslash or semicolon puts the argument in
    // double quotes with backslash escapes; % and $ are doubled even without quotes; an empty
    // argument becomes "".
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/sbin/kovaziruzo4", "/usr/sbin/kovaziruzo4"},
        {"/srv/kova data/system.conf", "\"/srv/kova data/system.conf\""},
        {"/srv/100%/x", "/srv/100%%/x"},
        {"/srv/$HOME/x", "/srv/$$HOME/x"},
        {"/srv/a\"b\\c", "\"/srv/a\\\"b\\\\c\""},
        {"/srv/a;b", "\"/srv/a;b\""},
        {"", "\"\""},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(CNtService::QuoteUnitArgument(argument), quoted);
}

TEST(UnitFileTest, HoldsDescriptionCommandAndRestartPolicy) {
    CMailerNtService service;
    // The config path holds a blank, so ExecStart must show it quoted.
    service.SetServiceArguments({"-config", "/etc/kova zozadu/system.conf"});
    std::string unit = service.BuildUnitFile(
        "/opt/kova/kovaziruzo4", CMailerNtService::kDisplayName, CMailerNtService::kDescription);
    EXPECT_NE(
        unit.find(
            "\nDescription=KOVA Zozadu 4 Service - This is the main service of KOVA Zozadu that "
            "reliably sends bulk mail such as marketing mail.\n"),
        std::string::npos)
        << unit;
    EXPECT_NE(
        unit.find("\nExecStart=/opt/kova/kovaziruzo4 -config \"/etc/kova zozadu/system.conf\"\n"),
        std::string::npos);
    EXPECT_NE(
        unit.find("\nTimeoutStopSec=90\nRestart=on-failure\nRestartSec=60\nLimitNOFILE=65536\n"),
        std::string::npos);
    EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
}

// -install / -remove with systemctl: a stand-in systemctl (a real program) records its calls.
class SystemctlTest : public ::testing::Test {
protected:
    // Collects the shown messages in a string so tests can compare them.
    class Service : public CMailerNtService {
    public:
        std::string messages;

    protected:
        void ShowMessage(const std::string& text) override { messages += text; }
    };

    void SetUp() override {
        std::filesystem::create_directories(folder.path / "units");
        // The script appends every call to calls.log; is-active exits 0 only when the state file
        // says active, else 3, and stop writes inactive unless a stuck file exists.
        WriteFileText(
            fake,
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "echo \"$*\" >> \"$dir/calls.log\"\n"
            "case \"$1\" in\n"
            "  is-active) [ \"$(cat \"$dir/state\" 2>/dev/null)\" = active ] && exit 0; exit 3 ;;\n"
            "  stop) [ -f \"$dir/stuck\" ] || echo inactive > \"$dir/state\"; exit 0 ;;\n"
            "esac\n"
            "exit 0\n");
        ::chmod(fake.c_str(), 0755);
    }
    // Points the unit folder into the temporary folder and systemctl at the given path.
    CNtService::ControlOptions Options(const std::string& systemctl) {
        CNtService::ControlOptions options;
        options.unitFolder = folder / "units";
        options.useSystemctl = true;
        options.systemctl = systemctl;
        return options;
    }
    std::string Calls() { return ReadFileText(folder / "calls.log"); }
    std::string UnitPath() { return folder / "units/kovaziruzo4.service"; }

    TempFolder folder{"systemctl"};
    std::string fake = folder / "systemctl";
};

TEST_F(SystemctlTest, InstallReloadsAndEnables) {
    Service service;
    service.SetControlOptions(Options(fake));
    // With the third argument false the message is shown; systemctl gets daemon-reload, then
    // enable.
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, false,
                           true);
    EXPECT_EQ(service.messages, "KOVA Zozadu 4 Service installed.\n");
    EXPECT_EQ(Calls(), "daemon-reload\nenable --quiet kovaziruzo4.service\n");
    EXPECT_TRUE(std::filesystem::exists(UnitPath()));
}

TEST_F(SystemctlTest, RemoveOfAStoppedServiceDisablesAndDeletes) {
    Service service;
    service.SetControlOptions(Options(fake));
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, true,
                           true);
    // Clears the log so only the calls made by the remove are compared.
    std::filesystem::remove(folder / "calls.log");
    service.RemoveService(CMailerNtService::kDisplayName, false);
    EXPECT_EQ(service.messages, "KOVA Zozadu 4 Service removed.\n");
    // With no state file is-active exits 3, so no stop is called before disable and daemon-reload.
    EXPECT_EQ(Calls(),
              "is-active --quiet kovaziruzo4.service\ndisable --quiet "
              "kovaziruzo4.service\ndaemon-reload\n");
    EXPECT_FALSE(std::filesystem::exists(UnitPath()));
}

TEST_F(SystemctlTest, RemoveStopsARunningService) {
    Service service;
    service.SetControlOptions(Options(fake));
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, true,
                           true);
    // An active state makes is-active succeed, so the remove stops the service first.
    WriteFileText(folder / "state", "active\n");
    service.RemoveService(CMailerNtService::kDisplayName, false);
    EXPECT_EQ(service.messages,
              "\nKOVA Zozadu 4 Service stopped.\nKOVA Zozadu 4 Service removed.\n");
    EXPECT_NE(Calls().find("stop kovaziruzo4.service\n"), std::string::npos);
}

TEST_F(SystemctlTest, RemoveReportsAServiceThatDoesNotStop) {
    Service service;
    service.SetControlOptions(Options(fake));
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, true,
                           true);
    WriteFileText(folder / "state", "active\n");
    // The stuck file keeps the state active after stop, so the stop is reported as failed, yet the
    // service is still removed.
    WriteFileText(folder / "stuck", "");
    service.RemoveService(CMailerNtService::kDisplayName, false);
    EXPECT_EQ(service.messages,
              "\nKOVA Zozadu 4 Service failed to stop.\nKOVA Zozadu 4 Service removed.\n");
}

TEST_F(SystemctlTest, MissingSystemctlIsAClearMessage) {
    Service service;
    // A path that does not exist: the message carries the system error text and number, and the
    // unit file is still written.
    service.SetControlOptions(Options(folder / "no-such-systemctl"));
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, false,
                           true);
    EXPECT_EQ(service.messages,
              "KOVA Zozadu 4 Service installed.\nsystemctl cannot be run - No such file or "
              "directory (2)\nsystemd was not told about " +
                  UnitPath() + ".\n");
    service.messages.clear();
    service.RemoveService(CMailerNtService::kDisplayName, false);
    EXPECT_EQ(service.messages,
              "systemctl cannot be run - the service was not stopped or disabled.\nKOVA Zozadu 4 "
              "Service removed.\n");
    // The unit file is deleted even though systemctl could not be run.
    EXPECT_FALSE(std::filesystem::exists(UnitPath()));
}

TEST_F(SystemctlTest, SilentShowsNothing) {
    Service service;
    service.SetControlOptions(Options(folder / "no-such-systemctl"));
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, true,
                           true);
    // Installing twice and removing twice, all with the silent argument true, shows no message,
    // not even for the repeats.
    service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription, true,
                           true);
    service.RemoveService(CMailerNtService::kDisplayName, true);
    service.RemoveService(CMailerNtService::kDisplayName, true);
    EXPECT_EQ(service.messages, "");
}

}  // namespace
