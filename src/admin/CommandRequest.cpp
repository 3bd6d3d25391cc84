/*
 * Carries out CCommandRequest::Send. It validates the name, decides whether any service will take
 * the command, queues the row, signals the named semaphore, and polls until the row leaves the
 * queue. Finally it reads the event rows written since just before the row was queued.
 */
#include "admin/CommandRequest.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "db/DbAccess.h"
#include "db/NodeRegistry.h"
#include "ops/CommandProc.h"
#include "platform/NamedSemaphore.h"
#include "platform/Paths.h"

namespace {
// Enough for every row one command writes; a flood of other rows is not the command's.
constexpr int kMaxEventRows = 20;
}  // namespace

CCommandRequest::CCommandRequest(std::string eventName, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds pollInterval)
    : m_eventName(std::move(eventName)), m_timeout(timeout), m_pollInterval(pollInterval) {}

CCommandRequest::Result CCommandRequest::Send(CDbAccess& db, const std::string& name,
                                              const std::string& param1, const std::string& param2,
                                              const std::string& node) {
    // An unknown name is rejected before any row is written; the message lists every known name.
    if (!CCommandProc::IsKnownCommand(name)) {
        std::string known;
        for (const char* command : CCommandProc::kCommandNames) known += std::string(" ") + command;
        throw std::invalid_argument("unknown command \"" + name + "\"; the service knows" + known);
    }
    Result result;
    // Only a running service has the event: opening never creates one nobody waits on.
    platform::CNamedSemaphore event;
    const bool eventOpen = event.Open(m_eventName);
    // With an open event the error passed is 0; otherwise the semaphore's last error explains why
    // it could not be opened.
    result.detail = NoServiceReason(db, node, eventOpen, eventOpen ? 0 : event.LastError());
    if (!result.detail.empty()) {
        result.outcome = Outcome::NoService;
        return result;
    }
    // The last event number is taken before the insert, so every event the command writes comes
    // after it.
    const int64_t lastEvent = dbops::LastEventNo(db);
    const int cmdId = db.CommandQueueInsert(name, param1, param2, node);
    // Without the local event the row is left in the queue for the live nodes that NoServiceReason
    // found.
    if (eventOpen && !event.Post())
        throw std::runtime_error("the command event " + m_eventName + " could not be signalled: " +
                                 platform::SystemErrorText(event.LastError()));
    if (!WaitUntilTaken(db, cmdId)) {
        // Withdrawn unless the service took it at the last moment.
        if (dbops::CommandQueueDeleteOne(db, cmdId)) {
            result.outcome = Outcome::TimedOut;
            char seconds[32];
            // The timeout in seconds with one decimal: 2500 ms gives "2.5".
            std::snprintf(seconds, sizeof(seconds), "%.1f", m_timeout.count() / 1000.0);
            result.detail =
                std::string("the service did not take the command within ") + seconds +
                " s (is it running with this settings file?); the command was withdrawn";
            return result;
        }
    }
    result.outcome = Outcome::Done;
    // At most kMaxEventRows rows after lastEvent are read.
    result.events = dbops::EventsAfter(db, lastEvent, kMaxEventRows);
    return result;
}

std::string CCommandRequest::NoServiceReason(CDbAccess& db, const std::string& node, bool eventOpen,
                                             int eventError) const {
    // A named node is judged only by its heartbeat; the local event does not count for it.
    if (!node.empty()) {
        if (noderegistry::IsLive(db, node)) return {};
        return "node " + node + " is not running: it has not renewed its heartbeat within " +
               std::to_string(noderegistry::kLiveSeconds) + " s";
    }
    // With no node named, either the local event or any other live node is enough.
    if (eventOpen || !noderegistry::OtherLiveNodes(db).empty()) return {};
    // EACCES means the event exists but cannot be opened, so the semaphore's own text is used
    // instead of claiming no service runs.
    if (eventError == EACCES) return platform::CNamedSemaphore::ErrorText(m_eventName, eventError);
    return "no service runs with this settings file (its command event " + m_eventName +
           " does not exist: " + platform::SystemErrorText(eventError) + ")";
}

bool CCommandRequest::WaitUntilTaken(CDbAccess& db, int cmdId) {
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    for (;;) {
        // The row leaving the queue is what marks it as taken. The queue is checked before the
        // deadline, so even a zero timeout polls once.
        if (!dbops::CommandQueueHas(db, cmdId)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(m_pollInterval);
    }
}
