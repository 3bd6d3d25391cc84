#include <gtest/gtest.h>
#include <signal.h>

#include "support/ChildProcess.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ReadFileText;
using testsupport::TempFolder;

// Runs the crashing helper with the temporary folder in the test's own; its wait status.
int Crash(const TempFolder& folder, const std::string& how) {
    ChildProcess child;
    // ASan would report the fault itself first; the handler under test must see it.
    EXPECT_TRUE(child.Start({KOVA_BIN_DIR "/crash_on_purpose", how},
                            {{"TMPDIR", folder.path.string()},
                             {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"}}));
    child.CloseStdin();
    auto status = child.Wait();
    EXPECT_TRUE(status.has_value());
    return status.value_or(0);
}

TEST(CrashHandlerTest, WritesABacktraceAndEachCrashOverwritesTheDump) {
    TempFolder folder("crash");
    std::string dump = folder / "kovaziruzo4.dmp";

    int status = Crash(folder, "null");
    // The signal is raised again, so the process still ends by it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string first = ReadFileText(dump);
    EXPECT_EQ(first.rfind("kovaziruzo4 crashed: SIGSEGV (signal 11", 0), 0u) << first;
    EXPECT_NE(first.find("fault address 0x0,"), std::string::npos) << first;
    EXPECT_NE(first.find("\nBacktrace:\n"), std::string::npos);
    EXPECT_NE(first.find("crash_on_purpose("), std::string::npos)
        << "frames of the program are listed";

    status = Crash(folder, "abort");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::string second = ReadFileText(dump);
    EXPECT_EQ(second.rfind("kovaziruzo4 crashed: SIGABRT (signal 6", 0), 0u) << second;
    EXPECT_EQ(second.find("SIGSEGV"), std::string::npos)
        << "the first dump is replaced, not appended to";
}

TEST(CrashHandlerTest, DoesNotFollowAPlantedLink) {
    TempFolder folder("crashlink");
    std::string target = folder / "precious";
    testsupport::WriteFileText(target, "keep me");
    std::filesystem::create_symlink(target, folder / "kovaziruzo4.dmp");
    int status = Crash(folder, "null");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFileText(target), "keep me");
}

}  // namespace
