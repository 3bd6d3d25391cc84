#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CDbAccess;

// The commands of kova-admin as one table: each entry holds everything the tool knows of a
// command, so that the usage text, the help, the options, the operand count and the work
// done cannot disagree about which commands there are.
namespace admin {

struct ToolArguments;
struct ToolSettings;

// What a command works on: the database of the settings file, open.
struct ToolSession {
    CDbAccess& db;
    const ToolSettings& settings;
    ToolArguments& arguments;
};

// How many operands a command takes.
struct OperandCount {
    size_t min = 0;
    size_t max = 0;
    // show-message --msgid names the queue row instead of giving its four numbers.
    bool noneWithMsgId = false;
};

struct ToolCommand {
    const char* name;
    const char* summary;  // its lines in "kova-admin --help"
    const char* help;     // "kova-admin NAME --help"
    OperandCount operands = {};
    // Takes the option at args[i] (and its values); false when the command has no such
    // option. None: the command takes no option.
    bool (*takeOption)(const std::vector<std::string>& args, size_t& i,
                       ToolArguments& arguments) = nullptr;
    // Refuses what the command cannot use before the settings file is read (UsageError).
    void (*check)(ToolArguments& arguments) = nullptr;
    // The work; false when it failed and said so (exit status 1).
    bool (*run)(ToolSession& session) = nullptr;
    // Work that needs no database (dkim): run instead of run, with the settings file's path.
    bool (*runWithoutDatabase)(ToolArguments& arguments, const std::string& settingsPath) = nullptr;
    // Only init-db makes a database; every other command needs one made before.
    bool makesDatabase = false;
};

// Every command, in the order "kova-admin --help" lists them.
std::span<const ToolCommand> ToolCommands();
// The command of that name, or nullptr.
const ToolCommand* FindToolCommand(std::string_view name);
// The text of "kova-admin --help".
std::string ToolUsage();

// Checks the operand count and the command's own rules, opens the database named by the
// settings file and runs the command; returns the tool's exit status. Throws UsageError for
// a command line it cannot act on, std::runtime_error (CDbError for the database) when the
// work fails.
int RunToolCommand(const ToolCommand& command, ToolArguments& arguments,
                   const std::string& settingsPath);

// The text as one line of output: line ends and tabs become blanks, trailing blanks go.
std::string OneLine(std::string text);

}  // namespace admin
