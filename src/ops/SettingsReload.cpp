/*
 * Rereads the receiver settings, runs the optional campaign-forget and TLS-reload callbacks, then
 * compares the configured address and port with what the listener reports, naming each one that
 * differs as waiting for a restart. The outcome goes to one activity-log line and an ops event,
 * plus a warning event row when a restart is needed.
 */
#include "ops/SettingsReload.h"

#include "config/ListeningOn.h"
#include "config/ServiceSettings.h"
#include "config/SettingsDb.h"
#include "log/EventLog.h"
#include "log/ServiceLogs.h"
#include "ops/OpsEvents.h"

CSettingsReload::CSettingsReload(CServiceSettings& settings, const CListeningOn& listening,
                                 CServiceLogs& logs, std::function<void()> forgetCampaigns,
                                 std::function<void()> reloadTls)
    : m_settings(settings),
      m_listening(listening),
      m_logs(logs),
      m_forgetCampaigns(std::move(forgetCampaigns)),
      m_reloadTls(std::move(reloadTls)) {}

// Both callbacks run whether or not the settings could be read, and needRestart is filled only
// while the listener reports a nonzero port.
CSettingsReload::Result CSettingsReload::Reload(CDbAccess& db, const std::string& trigger) {
    Result result;
    result.applied =
        settingsdb::LoadReceiverSettings(m_settings.Database(), m_settings, m_logs.SysErr());
    if (m_forgetCampaigns) m_forgetCampaigns();
    if (m_reloadTls) m_reloadTls();

    const SmtpSettings now = m_settings.Smtp();
    const auto [address, port] = m_listening.Get();
    // Only a running listener has an address to compare with.
    if (port != 0) {
        const std::string wanted = now.serverIp.empty() ? "0.0.0.0" : now.serverIp;
        if (wanted != address) result.needRestart.push_back("ServerIP " + wanted);
        if (now.serverPort != port)
            result.needRestart.push_back("ServerPort " + std::to_string(now.serverPort));
    }

    const std::string line = Describe(result, trigger);
    m_logs.Activity().Write(LogSource::kService, LogCode::kStartUp, "%s\r\n", line.c_str());
    OpsEvents::SettingsApplied(db, result.applied);
    if (!result.needRestart.empty())
        WriteEventLog(db, kEventSource, "Config", kEventTypeWarning, line);
    return result;
}

std::string CSettingsReload::Describe(const Result& result, const std::string& trigger) const {
    std::string line = "SMTP settings reloaded (" + trigger + ")";
    // When the read failed, the line leaves out any restart entries.
    if (!result.applied) return line + ": the settings could not be read (see the SysErr log).";
    if (result.needRestart.empty()) return line + ": every setting is in effect.";
    // The listener is asked again here, so the line shows the address and port it reports now.
    const auto [address, port] = m_listening.Get();
    line += "; needs a restart:";
    for (const std::string& setting : result.needRestart) line += " " + setting;
    return line + " (still listening on " + address + ":" + std::to_string(port) + ").";
}
