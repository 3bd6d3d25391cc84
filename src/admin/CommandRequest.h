#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "db/DbOperatorQueries.h"

class CDbAccess;

// A command handed to the running service by the admin tool: the row is added to the
// command queue, the service's command event is signalled, and the request waits until
// the service has taken the row, then reads the event rows the command produced. A command
// may name one node; one that names none is carried out by every live node, and is taken
// once all of them have (the services of other machines find it within a few seconds). A
// request nobody takes in time is withdrawn, so that it does not run unexpectedly at
// some later start.
class CCommandRequest {
public:
    enum class Outcome { Done, NoService, TimedOut };
    struct Result {
        Outcome outcome = Outcome::TimedOut;
        std::vector<dbops::EventRow> events;  // written while the command ran
        std::string detail;                   // why no service took it
    };

    CCommandRequest(std::string eventName, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

    // The name must be one of CCommandProc::kCommandNames (std::invalid_argument otherwise,
    // before anything is queued). db is open. node: the node that is to run it; empty: every
    // live node.
    Result Send(CDbAccess& db, const std::string& name, const std::string& param1,
                const std::string& param2, const std::string& node = {});

private:
    bool WaitUntilTaken(CDbAccess& db, int cmdId);
    // Empty when a service will take the command: the one of this settings file (its command
    // event), or a live node of the database; else why none will.
    std::string NoServiceReason(CDbAccess& db, const std::string& node, bool eventOpen,
                                int eventError) const;

    std::string m_eventName;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_pollInterval;
};
