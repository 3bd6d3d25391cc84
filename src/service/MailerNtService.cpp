/*
 * Adapts the service framework to this program. OnStart builds a CServiceRoot from the settings
 * path and starts it with the framework's stop event. OnStop stops the root, logs the stop and
 * destroys the root. OnReload and RunningStatus forward to the root while it exists. A failed
 * start keeps the root's error text for StartFailure.
 */
#include "service/MailerNtService.h"

#include "config/SettingsFile.h"
#include "service/ServiceRoot.h"

CMailerNtService::CMailerNtService(std::string settingsPath)
    : CNtService(kServiceName),
      m_settingsPath(settingsPath.empty() ? CSettingsFile::kDefaultPath : std::move(settingsPath)) {
}

CMailerNtService::~CMailerNtService() = default;

bool CMailerNtService::OnStart(int, char**) {
    m_root = std::make_unique<CServiceRoot>(m_settingsPath);
    if (!m_root->Start(StopEvent())) {
        m_startFailure = m_root->StartError();
        return false;
    }
    m_root->Logs().Activity().Write(LogSource::kService, LogCode::kInfo, "%s\r\n",
                                    "SMTP Receiving Service started.");
    return true;
}

void CMailerNtService::OnReload() {
    if (m_root) m_root->Reload("SIGHUP");
}

std::string CMailerNtService::RunningStatus() const {
    return m_root ? m_root->RunningStatus() : "not listening";
}

void CMailerNtService::OnStop() {
    if (!m_root) return;
    m_root->Stop();
    m_root->Logs().Activity().Write(LogSource::kService, LogCode::kStopped, "%s\r\n",
                                    "SMTP Receiving Service stopped.");
    // Closes the log files; nothing writes to them after this.
    m_root.reset();
}
