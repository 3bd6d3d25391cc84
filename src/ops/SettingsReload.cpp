#include "ops/SettingsReload.h"

#include "config/AppConfig.h"
#include "log/EventLog.h"
#include "ops/OpsEvents.h"
#include "relay/CampaignCache.h"

CSettingsReload::Result CSettingsReload::Reload(CDbAccess& db, const std::string& trigger,
                                                CCampaignCache* campaigns) {
    CAppConfig* config = CAppConfig::GetInstance();
    Result result;
    result.applied = config->LoadSmtprConfig();
    if (campaigns) campaigns->Clear();

    const SmtpSettings now = config->GetSmtpSettings();
    const auto [address, port] = config->GetListeningOn();
    // Only a running listener has an address to compare with.
    if (port != 0) {
        const std::string wanted = now.serverIp.empty() ? "0.0.0.0" : now.serverIp;
        if (wanted != address) result.needRestart.push_back("ServerIP " + wanted);
        if (now.serverPort != port)
            result.needRestart.push_back("ServerPort " + std::to_string(now.serverPort));
    }

    const std::string line = Describe(result, trigger);
    ActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n", line.c_str());
    OpsEvents::SettingsApplied(db, result.applied);
    if (!result.needRestart.empty())
        WriteEventLog(db, kEventSource, "Config", kEventTypeWarning, line);
    return result;
}

std::string CSettingsReload::Describe(const Result& result, const std::string& trigger) {
    std::string line = "SMTP settings reloaded (" + trigger + ")";
    if (!result.applied) return line + ": the settings could not be read (see the SysErr log).";
    if (result.needRestart.empty()) return line + ": every setting is in effect.";
    const auto [address, port] = CAppConfig::GetInstance()->GetListeningOn();
    line += "; needs a restart:";
    for (const std::string& setting : result.needRestart) line += " " + setting;
    return line + " (still listening on " + address + ":" + std::to_string(port) + ").";
}
