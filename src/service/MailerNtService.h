#pragma once
#include <memory>
#include <string>

#include "service/NtService.h"

class CServiceRoot;

// The program's service: brings the composition root up in OnStart and down in OnStop.
class CMailerNtService : public CNtService {
public:
    static constexpr const char* kServiceName = "kovaziruzo4";
    static constexpr const char* kDisplayName = "KOVA Zozadu 4 Service";
    static constexpr const char* kDescription =
        "This is the main service of KOVA Zozadu that reliably sends bulk mail such as marketing "
        "mail.";

    // settingsPath: the -config option's file (the default path when empty).
    explicit CMailerNtService(std::string settingsPath = {});
    ~CMailerNtService() override;

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    std::string StartFailure() const override { return m_startFailure; }
    std::string RunningStatus() const override;
    void OnReload() override;

private:
    std::string m_settingsPath;
    std::string m_startFailure;
    // Everything the service runs; made at each start, gone after the stop.
    std::unique_ptr<CServiceRoot> m_root;
};
