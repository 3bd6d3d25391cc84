#include "service/MailerNtService.h"

#include "config/AppConfig.h"
#include "db/DbAccess.h"
#include "db/DbOperatorQueries.h"
#include "ops/SettingsReload.h"
#include "smtpserver/AsioSmtprServer.h"
#include "smtpserver/MetricsHttpServer.h"

CMailerNtService::CMailerNtService() : CNtService(kServiceName) {}

CMailerNtService::~CMailerNtService() = default;

bool CMailerNtService::OnStart(int, char**) {
    CAppConfig* config = CAppConfig::GetInstance();
    if (!config->Init()) {
        ActivityLog()->Write(LogSource::kService, LogCode::kStartUp, "%s\r\n",
                                 "Fail to initialize the application. It's not work properly.");
        m_startFailure = config->StartError();
        return false;
    }

    SmtpSettings settings = config->GetSmtpSettings();
    m_server =
        std::make_unique<SmtpServer::CAsioSmtprServer>(settings.serverIp, settings.serverPort);
    m_metrics = SmtpServer::CMetricsHttpServer::OpenFromSettings(m_server->IoService());
    if (!m_server->Start(&StopEvent())) {
        m_startFailure = m_server->StartError();
        m_metrics.reset();
        m_server.reset();
        return false;
    }

    ActivityLog()->Write(LogSource::kService, LogCode::kInfo, "%s\r\n", "SMTP Receiving Service started.");
    return true;
}

void CMailerNtService::OnReload() {
    CDbAccess db(CAppConfig::GetInstance()->GetConnString());
    CSettingsReload::Reload(db, "SIGHUP", m_server ? &m_server->Campaigns() : nullptr);
}

std::string CMailerNtService::RunningStatus() const {
    if (!m_server) return "not listening";
    std::string status = "listening on " + m_server->ListeningOn();
    // The queue's size helps an operator more than the bare address; without the
    // database it is left out rather than delaying the report.
    CDbAccess db(CAppConfig::GetInstance()->GetConnString());
    try {
        db.Open();
        status += ", " + std::to_string(dbops::QueuedRows(db)) + " queued";
        db.Close();
    } catch (const CDbError&) {
        db.Close();
    }
    return status;
}

void CMailerNtService::OnStop() {
    if (m_server) {
        m_server->Stop();
        m_metrics.reset();
        m_server.reset();
    }

    ActivityLog()->Write(LogSource::kService, LogCode::kStopped, "%s\r\n", "SMTP Receiving Service stopped.");
    // Closes the log files; nothing writes to them after this.
    CAppConfig::DestroyInstance();
}
