#pragma once
#include "service/NtService.h"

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

    void OnStart(int argc, char** argv) override;
    void OnStop() override;

    // SMTP server: the CAsioSmtprServer created by OnStart (listen address and port from
    // the configuration, started with StopEvent()) is held here, null while none runs.
};
