#include "service/MailerNtService.h"

#include "config/AppConfig.h"
#include "smtpserver/AsioSmtprServer.h"
#include "smtpserver/MetricsHttpServer.h"

CMailerNtService::CMailerNtService() : CNtService(kServiceName) {}

CMailerNtService::~CMailerNtService() = default;

void CMailerNtService::OnStart(int, char**) {
    CAppConfig* config = CAppConfig::GetInstance();
    if (!config->Init()) {
        ActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 3,
                                 "Fail to initialize the application. It's not work properly.");
        // The service stops itself through the normal path (OnStop).
        SignalStop();
        return;
    }

    // A listener that cannot be opened is logged by the server and leaves the service
    // running without it.
    SmtpSettings settings = config->GetSmtpSettings();
    m_server =
        std::make_unique<SmtpServer::CAsioSmtprServer>(settings.serverIp, settings.serverPort);
    m_metrics = SmtpServer::CMetricsHttpServer::OpenFromSettings(m_server->IoService());
    m_server->Start(&StopEvent());

    ActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 1, "SMTP Receiving Service started.");
}

void CMailerNtService::OnStop() {
    if (m_server) {
        m_server->Stop();
        m_metrics.reset();
        m_server.reset();
    }

    ActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 2, "SMTP Receiving Service stopped.");
    // Closes the log files; nothing writes to them after this.
    CAppConfig::DestroyInstance();
}
