#pragma once
#include <functional>
#include <string>

#include "platform/NamedSemaphore.h"

class CCampaignRemover;
class CDbAccess;
class CLogFile;
class CSenderLauncher;
class CSettingsReload;

// Runs the commands the management front end leaves in the command-queue table and
// signals through the command event. Owned by the maintenance thread, which passes in
// its own database object and sender launcher.
class CCommandProc {
public:
    // The commands the service carries out; names compare exactly.
    static constexpr const char* kCommandNames[] = {"SMTP_SET_CONFIG", "SMTP_STOP_SENDER",
                                                    "DELETE_CAMPAIGN", "SMTP_TEST_SENDING"};
    static bool IsKnownCommand(const std::string& name);

    // Creates (or opens) the command event of the given name (see
    // CServiceSettings::CommandEventName). The commands reload the settings, remove campaigns
    // and then make the relay forget its cached campaigns (forgetCampaigns).
    // ownerOf: the program folder, whose owner gets the event when the service runs as root.
    CCommandProc(std::string eventName, CLogFile& sysErr, CSettingsReload& reload,
                 CCampaignRemover& remover, std::function<void()> forgetCampaigns,
                 std::string ownerOf = std::string());

    // (Re)creates the command event: auto-reset, not signalled, mode 0660 so that the
    // front end's group can signal it and nobody else.
    bool CreateCommandEvent();
    platform::CNamedSemaphore& CommandEvent() { return m_event; }
    const std::string& EventName() const { return m_eventName; }

    // One pass over the queue: every row present is executed in id order, then the rows
    // up to the last id read are deleted. A queue failure leaves the rows for the next pass.
    void RunCommand(CDbAccess& db, CSenderLauncher& launcher);

private:
    void Execute(CDbAccess& db, CSenderLauncher& launcher, const std::string& name,
                 const std::string& param1);

    std::string m_eventName;
    std::string m_ownerOf;
    CLogFile& m_sysErr;
    CSettingsReload& m_reload;
    CCampaignRemover& m_remover;
    std::function<void()> m_forgetCampaigns;
    platform::CNamedSemaphore m_event;
};
