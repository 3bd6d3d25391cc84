// kova-admin: creates and upgrades the product database and lets operators and
// tests change settings, add campaigns, look at the queue and the event table, and
// leave commands for the running service. The commands are the table of admin/ToolCommand.h;
// this file reads the options before the command and turns failures into exit statuses.
#include <iostream>
#include <string>
#include <vector>

#include "admin/ToolArguments.h"
#include "admin/ToolCommand.h"
#include "config/SettingsFile.h"
#include "db/DbError.h"

namespace {

constexpr const char* kVersion = "4.0";

struct GlobalOptions {
    std::string configPath = CSettingsFile::kDefaultPath;
    bool help = false;
    bool version = false;
    size_t command = 0;  // where the command's name is in the arguments
};

// The options before the command; stops at --help.
GlobalOptions ReadGlobalOptions(const std::vector<std::string>& args) {
    GlobalOptions options;
    size_t& i = options.command;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            break;
        } else if (arg == "--version") {
            options.version = true;
            break;
        } else if (arg == "--config" || arg == "-c") {
            if (i + 1 >= args.size()) throw admin::UsageError("--config needs a file name");
            options.configPath = args[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            options.configPath = arg.substr(9);
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            throw admin::UsageError("unknown option " + arg);
        }
    }
    return options;
}

int Run(const std::vector<std::string>& args) {
    const GlobalOptions global = ReadGlobalOptions(args);
    if (global.help) {
        std::cout << admin::ToolUsage();
        return 0;
    }
    if (global.version) {
        std::cout << "kova-admin " << kVersion << "\n";
        return 0;
    }
    if (global.command >= args.size()) throw admin::UsageError("no command given");
    const std::string& name = args[global.command];
    const admin::ToolCommand* command = admin::FindToolCommand(name);
    if (!command) throw admin::UsageError("unknown command \"" + name + "\"");
    admin::ToolArguments arguments = admin::ReadToolArguments(*command, args, global.command + 1);
    if (arguments.help) {
        std::cout << command->help;
        return 0;
    }
    return admin::RunToolCommand(*command, arguments, global.configPath);
}

}  // namespace

int main(int argc, char** argv) {
    using admin::OneLine;
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const admin::UsageError& e) {
        std::cerr << "kova-admin: " << OneLine(e.what()) << " (try kova-admin --help)\n";
        return 2;
    } catch (const CDbError& e) {
        std::cerr << "kova-admin: database error (" << e.Source()
                  << "): " << OneLine(e.Description().empty() ? e.ErrorMessage() : e.Description())
                  << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kova-admin: " << OneLine(e.what()) << "\n";
        return 1;
    }
}
