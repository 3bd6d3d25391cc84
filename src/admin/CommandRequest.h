#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "db/DbOperatorQueries.h"

class CDbAccess;

// A command handed to the running service by the admin tool: the row is added to the
// command queue, the service's command event is signalled, and the request waits until
// the service has taken the row, then reads the event rows the command produced. A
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
    // before anything is queued). db is open.
    Result Send(CDbAccess& db, const std::string& name, const std::string& param1,
                const std::string& param2);

private:
    bool WaitUntilTaken(CDbAccess& db, int cmdId);

    std::string m_eventName;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_pollInterval;
};
