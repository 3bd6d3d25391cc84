// The command line of kova-admin read against its command table, without the program.
#include "admin/ToolArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/ToolCommand.h"

namespace {

using admin::ToolArguments;
using admin::UsageError;

// Looks the command up by name in the command table; a name that is not found is recorded as a
// test failure.
const admin::ToolCommand& Command(const char* name) {
    const admin::ToolCommand* command = admin::FindToolCommand(name);
    EXPECT_NE(command, nullptr) << name;
    return *command;
}

ToolArguments Read(const char* name, std::vector<std::string> args) {
    return admin::ReadToolArguments(Command(name), args, 0);
}

// Returns the UsageError text, or "no error" when reading succeeds; any other exception passes
// through to the test.
std::string UsageErrorOf(const char* name, std::vector<std::string> args) {
    try {
        Read(name, args);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "no error";
}

TEST(ToolArgumentsTest, DashAloneNegativeNumbersAndAllAfterDoubleDashAreOperands) {
    // A lone "-" and a negative number are operands, and every argument after "--" is one too, so
    // "--help" there does not set help and "--" itself is dropped.
    const ToolArguments a = Read("sendlog", {"-", "-12", "--", "--help"});
    EXPECT_FALSE(a.help);
    EXPECT_EQ(a.operands, (std::vector<std::string>{"-", "-12", "--help"}));
}

TEST(ToolArgumentsTest, HelpStopsReadingBeforeLaterMistakes) {
    // Reading stops at --help, so a later unknown option goes unreported, but an unknown option
    // before --help is reported.
    EXPECT_TRUE(Read("queue", {"--help", "--no-such-option"}).help);
    EXPECT_EQ(UsageErrorOf("queue", {"--no-such-option", "--help"}),
              "unknown option --no-such-option for queue");
}

TEST(ToolArgumentsTest, SharedValuedOptionsReportAMissingValueFirst) {
    // "--to" with no value fails on the missing value even for a command that does not take it;
    // given a value, the unknown option is reported instead.
    EXPECT_EQ(UsageErrorOf("command", {"--to"}), "--to needs a value");
    EXPECT_EQ(UsageErrorOf("command", {"--to", "a@example.com"}),
              "unknown option --to for command");
    EXPECT_EQ(UsageErrorOf("status", {"--to"}), "unknown option --to for status");
    const ToolArguments a = Read("show-message", {"--msgid", "m1", "--to", "b@example.com"});
    EXPECT_EQ(a.byMessage.msgId, "m1");
    EXPECT_EQ(a.byMessage.recipient, "b@example.com");
}

TEST(ToolArgumentsTest, OperandCountIsCheckedBeforeTheSettingsFileIsRead) {
    const admin::ToolCommand& showMessage = Command("show-message");
    // The nonexistent settings path shows the order: a settings read would fail with a plain
    // runtime_error, so a UsageError proves --msgid with an extra operand is refused first.
    ToolArguments byRow = Read("show-message", {"--msgid", "m1", "7"});
    EXPECT_THROW(admin::RunToolCommand(showMessage, byRow, "/nonexistent/system.conf"), UsageError);
    // Four operands pass the count check, so the only error left is the unreadable settings file.
    ToolArguments byPlace = Read("show-message", {"1", "0", "10", "10"});
    try {
        admin::RunToolCommand(showMessage, byPlace, "/nonexistent/system.conf");
        ADD_FAILURE() << "no error";
    } catch (const UsageError& e) {
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the settings file"), std::string::npos)
            << e.what();
    }
}

}  // namespace
