#include "service/MailerNtService.h"

#include "config/AppConfig.h"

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

    // SMTP server start: create CAsioSmtprServer with config->GetSmtpSettings().serverIp and
    // .serverPort, keep it in this object and call its Start with StopEvent(). A listener
    // that cannot be opened is logged there and leaves the service running without it.

    ActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 1, "SMTP Receiving Service started.");
}

void CMailerNtService::OnStop() {
    // SMTP server stop: if a server runs, call its Stop (which joins its threads) and
    // destroy it before the line below, so that its own last lines come first.

    ActivityLog()->WriteLine("%d,%d,%s\r\n", 1, 2, "SMTP Receiving Service stopped.");
    // Closes the log files; nothing writes to them after this.
    CAppConfig::DestroyInstance();
}
