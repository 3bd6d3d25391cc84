#include "service/ProgramEntry.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/AppConfig.h"
#include "platform/CrashHandler.h"
#include "platform/InvalidParameter.h"
#include "platform/KeyContainer.h"
#include "platform/StopSignals.h"
#include "service/MailerNtService.h"

ProgramAction SelectAction(const CCmdParameters& parameters) {
    if (parameters.Has("-install")) return ProgramAction::Install;
    if (parameters.Has("-remove")) return ProgramAction::Remove;
    if (parameters.Has("-debug")) return ProgramAction::Debug;
    if (parameters.Has("-create_keyset")) return ProgramAction::CreateKeyset;
    return ProgramAction::Service;
}

void WriteCrtInvalidParameter() {
    ActivityLog()->WriteLine("%d,%d,%s\r\n", 99, 1, "CRT invalid parameter.");
}

int RunProgram(int argc, char** argv) {
    platform::InstallCrashHandler(CMailerNtService::kServiceName);
    platform::SetInvalidParameterHandler(&WriteCrtInvalidParameter);
    // A console or journal that went away must not end the service.
    platform::IgnoreBrokenPipe();

    CCmdParameters parameters;
    std::vector<std::string> tokens(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    // A command line that cannot be parsed does nothing at all.
    if (!parameters.ParseTokens(tokens, '-')) return 0;

    std::string settingsPath;
    if (parameters.Has("-config")) {
        auto value = parameters.GetValue("-config");
        if (!value || value->empty()) {
            std::fputs("The option -config needs the path of a settings file.\n", stderr);
            return 2;
        }
        settingsPath = *value;
        CAppConfig::GetInstance()->SetSettingsPath(settingsPath);
    }
    const bool silent = parameters.Has("-silent");

    switch (SelectAction(parameters)) {
        case ProgramAction::Install: {
            CMailerNtService service;
            // The installed service reads the same settings file, wherever systemd starts it.
            if (!settingsPath.empty()) {
                std::error_code ec;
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
            CMailerNtService service;
            service.RunInConsole(0, nullptr);
            return 0;
        }
        case ProgramAction::CreateKeyset:
            platform::CreateDefaultKeyset();
            return 0;
        case ProgramAction::Service: {
            CMailerNtService service;
            service.RunAsService();
            return 0;
        }
    }
    return 0;
}
