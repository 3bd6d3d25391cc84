/*
 * Tests of CChildProcess and the platform run helpers. Each test spawns the fake sender or a
 * shell, then checks what the child saw (argument vector, working folder, open descriptors), the
 * errno-style code a failed start returns, that every ended child is reaped, and how exit status
 * and the tail of standard error are reported. The fake sender records each run in a FakeSenderDir
 * and keeps running until its stop semaphore is posted, unless the folder is made with a zero
 * lifetime. The tail test sets environment variables before Spawn to choose the fake sender's exit
 * status and error text, and clears them once both children are started.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/NamedSemaphore.h"
#include "support/ChildProcess.h"
#include "support/FakeSender.h"
#include "support/TestFiles.h"

using namespace std::chrono_literals;
using platform::CChildProcess;
using testsupport::FakeSenderDir;

namespace {

// Opens the campaign's stop semaphore by name and posts it; false when no such semaphore exists
// yet or the post fails, so a caller can assert that the request was delivered.
bool PostStop(const std::string& cid) {
    platform::CNamedSemaphore stop;
    return stop.Open("/KM4_SMTPS_STOP_" + cid) && stop.Post();
}

// A file without any execute bit in folder: even root may not run it.
std::string NotExecutable(const testsupport::TempFolder& folder) {
    std::string p = folder / "not-executable";
    std::ofstream(p) << "#!/bin/sh\n";
    // Only owner read and write remain, so exec fails with EACCES whatever the shebang line says;
    // the EACCES case below relies on this.
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return p;
}

}  // namespace

TEST(ChildProcess, StartsInTheWorkingFolderWithTheArgumentVector) {
    FakeSenderDir dir;
    std::string cid = testsupport::NewCampaignId();
    std::string folder = dir.Path() + "/work folder";
    std::filesystem::create_directory(folder);
    // Descriptors of the parent without close-on-exec must not reach the child.
    int leaked[3];
    // These are opened without O_CLOEXEC and closed only after the child has been recorded, so
    // they are open while Spawn runs.
    for (int& fd : leaked) fd = open("/dev/null", O_RDONLY);

    CChildProcess child;
    ASSERT_EQ(0,
              child.Spawn({testsupport::FakeSenderPath(), "-cid", cid, "two words; $(x)"}, folder));
    auto runs = dir.WaitForRuns(1);
    for (int fd : leaked) close(fd);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(child.Pid(), runs[0].pid);
    EXPECT_EQ(folder, runs[0].cwd);
    EXPECT_EQ(
        (std::vector<std::string>{testsupport::FakeSenderPath(), "-cid", cid, "two words; $(x)"}),
        runs[0].args);
    int above2 = 0;
    for (int fd : runs[0].fds) above2 += fd > 2 ? 1 : 0;
    EXPECT_LE(above2, 1) << "only the child's own listing descriptor may be open";

    EXPECT_TRUE(child.IsRunning());
    // The child is still running, so a 20 ms wait returns false; the later wait returns true only
    // after the stop semaphore is posted.
    EXPECT_FALSE(child.WaitFor(20ms));
    ASSERT_TRUE(PostStop(cid));
    EXPECT_TRUE(child.WaitFor(10s));
    EXPECT_FALSE(child.IsRunning());
    EXPECT_TRUE(WIFEXITED(child.RawStatus()));
    EXPECT_EQ(0, WEXITSTATUS(child.RawStatus()));
    EXPECT_TRUE(testsupport::WaitUntilReaped(runs[0].pid));
}

TEST(ChildProcess, FailedStartsReportTheSystemError) {
    testsupport::TempFolder folder("child");
    struct Case {
        std::vector<std::string> args;
        std::string folder;
        int error;
    } cases[] = {
        {{"/nonexistent/veduvudaz", "-cid", "x"}, "/tmp", ENOENT},
        {{testsupport::FakeSenderPath(), "-cid", "x"}, "/nonexistent-folder", ENOENT},
        {{NotExecutable(folder)}, "/tmp", EACCES},
        {{}, "/tmp", EINVAL},
    };
    // Each case uses a fresh handle: a failed Spawn returns the errno-style code (0 means
    // started), EINVAL for an empty argument vector, and must leave the handle neither started nor
    // running.
    for (const auto& c : cases) {
        CChildProcess child;
        EXPECT_EQ(c.error, child.Spawn(c.args, c.folder)) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_FALSE(child.IsStarted());
        EXPECT_FALSE(child.IsRunning());
    }
}

TEST(ChildProcess, AChildLetGoWhileRunningIsReapedWhenItEnds) {
    FakeSenderDir dir;
    std::string cid = testsupport::NewCampaignId();
    int pid = 0;
    {
        CChildProcess child;
        ASSERT_EQ(0, child.Spawn({testsupport::FakeSenderPath(), "-cid", cid}, dir.Path()));
        pid = child.Pid();
        ASSERT_EQ(1u, dir.WaitForRuns(1).size());
    }  // dropped while it runs
    // The handle is already destroyed when the child ends here, so reaping it must not depend on
    // the CChildProcess object.
    ASSERT_TRUE(PostStop(cid));
    EXPECT_TRUE(testsupport::WaitUntilReaped(pid)) << "the ended child stayed a zombie";
}

TEST(ChildProcess, AnEndedChildIsReapedByTheFirstLook) {
    FakeSenderDir dir(0ms);  // ends at once
    CChildProcess child;
    ASSERT_EQ(0, child.Spawn({testsupport::FakeSenderPath(), "-cid", testsupport::NewCampaignId()},
                             dir.Path()));
    int pid = child.Pid();
    // With a zero lifetime the child exits at once; observing its end through WaitFor is what the
    // process-table check that follows expects to have reaped it, before Close resets the handle.
    ASSERT_TRUE(child.WaitFor(10s));
    EXPECT_TRUE(testsupport::WaitUntilReaped(pid));
    child.Close();
    EXPECT_FALSE(child.IsStarted());
}

TEST(ChildProcess, RunToEndReportsTheExitStatusAsAShellDoes) {
    platform::SpawnOptions options;
    // Signal deaths come back as 128 plus the signal number, as a shell reports them: SIGTERM (15)
    // gives 143. A program that cannot be found returns ENOENT and sets exitStatus to -1.
    options.searchPath = true;  // "sh" without a folder
    options.discardOutput = true;
    struct Case {
        std::vector<std::string> args;
        int error;
        int exitStatus;
    } cases[] = {
        {{"sh", "-c", "exit 0"}, 0, 0},
        {{"sh", "-c", "echo not shown; exit 7"}, 0, 7},
        {{"sh", "-c", "kill -TERM $$"}, 0, 128 + SIGTERM},
        {{"no-such-program-kova"}, ENOENT, -1},
    };
    for (const auto& c : cases) {
        int exitStatus = 0;
        EXPECT_EQ(c.error, platform::RunProgramAndWait(c.args, options, exitStatus))
            << c.args.back();
        EXPECT_EQ(c.exitStatus, exitStatus) << c.args.back();
    }
}

// The child's standard error goes through a pipe: the last of it is kept however much it
// wrote (the child never blocks on a full pipe), and nothing without the option.
TEST(ChildProcess, TheTailOfTheChildsStandardErrorIsKept) {
    FakeSenderDir dir(0ms);
    // Worked example with N = kErrorTailBytes: said is 3N + 11 bytes, the expected text adds a
    // newline (3N + 12), and the substring starts at 2N + 12, which leaves exactly the last N
    // bytes, mostly 'a's followed by the last words.
    const std::string said = std::string(3 * CChildProcess::kErrorTailBytes, 'a') + " last words";
    setenv("FAKE_SENDER_ERROR", said.c_str(), 1);
    setenv("FAKE_SENDER_EXIT_STATUS", "1", 1);
    platform::SpawnOptions options;
    options.captureErrorTail = true;
    CChildProcess captured, plain;
    const int started = captured.Spawn(
        {testsupport::FakeSenderPath(), "-cid", testsupport::NewCampaignId()}, options);
    options.captureErrorTail = false;
    options.discardOutput = true;
    const int startedPlain =
        plain.Spawn({testsupport::FakeSenderPath(), "-cid", testsupport::NewCampaignId()}, options);
    unsetenv("FAKE_SENDER_ERROR");
    unsetenv("FAKE_SENDER_EXIT_STATUS");
    ASSERT_EQ(started, 0);
    ASSERT_EQ(startedPlain, 0);
    ASSERT_TRUE(captured.WaitFor(10s));
    ASSERT_TRUE(plain.WaitFor(10s));
    EXPECT_EQ(captured.ExitCode(), 1);
    const std::string tail = captured.ErrorTail(10s);
    EXPECT_EQ(tail, (said + "\n").substr(said.size() + 1 - CChildProcess::kErrorTailBytes));
    EXPECT_EQ(plain.ErrorTail(0ms), "");
    // RanFor is negative while no run time is known; the plain child never had a pipe, so it never
    // gets one.
    EXPECT_GE(captured.RanFor().count(), 0) << "known once the pipe has closed";
    EXPECT_LT(plain.RanFor().count(), 0);
    // The tail stays with the handle that was moved.
    CChildProcess moved = std::move(captured);
    EXPECT_EQ(moved.ErrorTail(0ms), tail);
}

namespace {

// A wrapper that starts a helper (a sleep) and reports its pid before it waits or leaves.
std::string ForkingWrapper(const testsupport::TempFolder& folder, const char* last) {
    const std::string path = folder / "wrapper.sh";
    // The helper sleeps in the background, and its pid goes to helper.pid in the wrapper's working
    // folder. The given last line either waits for the helper or exits at once.
    std::ofstream(path) << "#!/bin/sh\nsleep 300 &\necho $! > helper.pid\n" << last << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace

TEST(ChildProcess, AProcessGroupOfItsOwnEndsWithTheChild) {
    struct Case {
        const char* last;  // the wrapper's last line
        std::chrono::milliseconds timeout;
        int result;
    } cases[] = {{"wait", 1000ms, ETIMEDOUT}, {"exit 0", 60000ms, 0}};
    for (const Case& c : cases) {
        testsupport::TempFolder folder("group");
        platform::SpawnOptions options;
        options.workingFolder = folder.path.string();
        options.ownProcessGroup = true;
        int exitStatus = -1;
        EXPECT_EQ(platform::RunProgramWithTimeout({ForkingWrapper(folder, c.last)}, options,
                                                  c.timeout, nullptr, exitStatus),
                  c.result)
            << c.last;
        const std::string pid = testsupport::ReadFileText(folder / "helper.pid");
        ASSERT_FALSE(pid.empty()) << c.last;
        // echo leaves a trailing newline in helper.pid; only the digits before it are passed on.
        EXPECT_TRUE(testsupport::ProcessEnded(pid.substr(0, pid.find('\n')))) << c.last;
    }
}
