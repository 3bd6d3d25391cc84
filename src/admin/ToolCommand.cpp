/*
 * Looks commands up in the table and runs one. The operand count is checked first, then the
 * command's own check. Next comes either its database-free work, or the settings file, its
 * connection-string check and the work on an opened database. That database must already be
 * initialised unless the command makes it. The exit status is 0 only when the work succeeded and
 * standard output could still be flushed.
 */
#include "admin/ToolCommand.h"

#include <iostream>
#include <stdexcept>

#include "admin/ToolArguments.h"
#include "admin/ToolSettings.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbOperatorQueries.h"

namespace admin {

namespace {

void CheckOperandCount(const ToolCommand& command, const ToolArguments& arguments) {
    const OperandCount& count = command.operands;
    const bool none = count.noneWithMsgId && arguments.byMessage.msgId;
    const size_t given = arguments.operands.size();
    // Example: show-message with --msgid has noneWithMsgId and a msgId, so both bounds become 0
    // and even one operand is refused. Without --msgid it needs exactly 4.
    if (given < (none ? 0 : count.min) || given > (none ? 0 : count.max))
        throw UsageError("wrong number of arguments for " + std::string(command.name) +
                         " (see kova-admin " + command.name + " --help)");
}

// Only init-db makes a database: any other command on a wrong path says so.
CDbTarget PrepareDatabase(const ToolSettings& settings, bool makesDatabase) {
    if (std::string error = ConnectionStringFormError(settings.connString); !error.empty())
        throw std::runtime_error(error);
    if (makesDatabase) MakeSqliteFolder(settings);
    CDbTarget target(settings.connString, settings.programFolder, makesDatabase);
    target.node = settings.nodeName;
    return target;
}

}  // namespace

const ToolCommand* FindToolCommand(std::string_view name) {
    for (const ToolCommand& command : ToolCommands())
        if (name == command.name) return &command;
    return nullptr;
}

int RunToolCommand(const ToolCommand& command, ToolArguments& arguments,
                   const std::string& settingsPath) {
    CheckOperandCount(command, arguments);
    if (command.check) command.check(arguments);
    if (command.runWithoutDatabase) {
        if (!command.runWithoutDatabase(arguments, settingsPath)) return 1;
        std::cout.flush();
        // A failed write to standard output turns an otherwise successful run into status 1.
        return std::cout ? 0 : 1;
    }
    const ToolSettings settings = ReadToolSettings(settingsPath);
    CDbAccess db(PrepareDatabase(settings, command.makesDatabase));
    db.Open();
    // Only a command with makesDatabase may run on a database that is not yet initialised.
    if (!command.makesDatabase && !dbops::DatabaseInitialised(db))
        throw std::runtime_error(kDatabaseNotInitialised);
    ToolSession session{db, settings, arguments};
    if (!command.run(session)) return 1;
    // Close is reached only when run returned true.
    db.Close();
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// Example: "a\tb \r\n" becomes "a b" followed by three blanks, and those trailing blanks are then
// dropped, leaving "a b".
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace admin
