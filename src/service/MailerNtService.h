#pragma once
#include <memory>
#include <string>

#include "service/NtService.h"

namespace SmtpServer {
class CAsioSmtprServer;
class CMetricsHttpServer;
}  // namespace SmtpServer

// The program's service: brings the configuration and the SMTP receiving server up in
// OnStart and down in OnStop.
class CMailerNtService : public CNtService {
public:
    static constexpr const char* kServiceName = "kovaziruzo4";
    static constexpr const char* kDisplayName = "KOVA Zozadu 4 Service";
    static constexpr const char* kDescription =
        "This is the main service of KOVA Zozadu that reliably sends bulk mail such as marketing "
        "mail.";

    CMailerNtService();
    ~CMailerNtService() override;

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    std::string StartFailure() const override { return m_startFailure; }
    std::string RunningStatus() const override;
    void OnReload() override;

private:
    std::string m_startFailure;
    // The SMTP receiving server, null while none runs.
    std::unique_ptr<SmtpServer::CAsioSmtprServer> m_server;
    // The metrics endpoint on the server's I/O threads; null when off.
    std::unique_ptr<SmtpServer::CMetricsHttpServer> m_metrics;
};
