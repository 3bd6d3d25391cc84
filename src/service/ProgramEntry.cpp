/*
 * Parses the command line and carries out one action: help or version text, installing or removing
 * the systemd unit, running in the foreground, creating the key container, or running as the
 * service. Crash handling and the ignoring of broken pipes are set up first. Help and version are
 * then matched on the raw arguments before parsing, so they work even on a command line the parser
 * refuses. The exit status is 0 for install, remove, key creation and an unparsable line, 2 for
 * -config without a path, and the run mode's own status otherwise.
 */
#include "service/ProgramEntry.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/DbConnection.h"
#include "log/ServiceLogs.h"
#include "platform/CrashHandler.h"
#include "platform/InvalidParameter.h"
#include "platform/KeyContainer.h"
#include "platform/StopSignals.h"
#include "service/MailerNtService.h"

namespace {
constexpr const char* kProgramVersion = "4.0";
constexpr const char* kProgramUsage =
    "Usage: kovaziruzo4 [-config FILE] [-debug | -install [-silent] | -remove [-silent] |\n"
    "                   -create_keyset]\n"
    "\n"
    "The mail service of KOVA Zozadu: receives mail over SMTP, queues it for the sender\n"
    "program and runs the operator's commands.\n"
    "\n"
    "  (no option)     run as the service under systemd (Type=notify)\n"
    "  -debug          run in the foreground; a line \"x\" on the console stops it\n"
    "  -install        write and enable the systemd unit kovaziruzo4.service\n"
    "  -remove         stop, disable and remove the unit\n"
    "  -create_keyset  create the key container\n"
    "  -config FILE    the settings file (default /etc/kova-zozadu/4.0/system.conf)\n"
    "  -silent         no messages from -install and -remove\n"
    "  --help          this text; --version the version\n"
    "\n"
    "SIGTERM or SIGINT stop the service, SIGHUP reads the SMTP settings again.\n"
    "A start that fails ends with exit status 1 and one line on standard error.\n";
}  // namespace

// When several actions are given, the first in this order wins: -install, -remove, -debug,
// -create_keyset; none of them means service mode.
ProgramAction SelectAction(const CCmdParameters& parameters) {
    if (parameters.Has("-install")) return ProgramAction::Install;
    if (parameters.Has("-remove")) return ProgramAction::Remove;
    if (parameters.Has("-debug")) return ProgramAction::Debug;
    if (parameters.Has("-create_keyset")) return ProgramAction::CreateKeyset;
    return ProgramAction::Service;
}

void WriteCrtInvalidParameter(void* serviceLogs) {
    // The argument is cast back to CServiceLogs, so it must point to one.
    static_cast<CServiceLogs*>(serviceLogs)
        ->Activity()
        .Write(LogSource::kRuntime, LogCode::kInfo, "%s\r\n", "CRT invalid parameter.");
}

int RunProgram(int argc, char** argv) {
    platform::InstallCrashHandler(CMailerNtService::kServiceName);
    // A console or journal that went away must not end the service.
    platform::IgnoreBrokenPipe();

    CCmdParameters parameters;
    // Skips argv[0], the program name; an argc of 0 gives an empty list instead of a reversed
    // range.
    std::vector<std::string> tokens(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    // Asking for help or the version never starts anything.
    for (const std::string& token : tokens) {
        if (token == "--help" || token == "-help" || token == "-h" || token == "-?") {
            std::fputs(kProgramUsage, stdout);
            return 0;
        }
        if (token == "--version" || token == "-version") {
            std::printf("%s %s\n", CMailerNtService::kServiceName, kProgramVersion);
            return 0;
        }
    }
    // A command line that cannot be parsed does nothing at all.
    if (!parameters.ParseTokens(tokens, '-')) return 0;

    std::string settingsPath;
    if (parameters.Has("-config")) {
        auto value = parameters.GetValue("-config");
        // -config with no value, or with an empty argument as its value, is refused before any
        // action runs.
        if (!value || value->empty()) {
            std::fputs("The option -config needs the path of a settings file.\n", stderr);
            return 2;
        }
        settingsPath = *value;
    }
    const bool silent = parameters.Has("-silent");

    switch (SelectAction(parameters)) {
        case ProgramAction::Install: {
            // The settings path is not passed to this object; only the unit's ExecStart carries
            // it.
            CMailerNtService service;
            // The installed service reads the same settings file, wherever systemd starts it.
            if (!settingsPath.empty()) {
                std::error_code ec;
                // Resolved against the current folder and normalised; e.g. ./conf/../s.conf run
                // from /root becomes /root/s.conf. If absolute() fails, the path goes in as given.
                auto absolute = std::filesystem::absolute(settingsPath, ec);
                service.SetServiceArguments(
                    {"-config", ec ? settingsPath : absolute.lexically_normal().string()});
            }
            service.InstallService(CMailerNtService::kDisplayName, CMailerNtService::kDescription,
                                   silent, true);
            return 0;
        }
        case ProgramAction::Remove: {
            CMailerNtService service;
            service.RemoveService(CMailerNtService::kDisplayName, silent);
            return 0;
        }
        case ProgramAction::Debug: {
            // Only the admin tool's init-db makes a database; a wrong path is reported.
            CMailerNtService service(settingsPath);
            return service.RunInConsole(0, nullptr);
        }
        case ProgramAction::CreateKeyset:
            // Creates the key container and exits with 0; -config has no effect here.
            platform::CreateDefaultKeyset();
            return 0;
        case ProgramAction::Service: {
            CMailerNtService service(settingsPath);
            return service.RunAsService();
        }
    }
    // Reached only if SelectAction returned a value outside the enum.
    return 0;
}
