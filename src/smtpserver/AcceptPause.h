#pragma once
#include <boost/system/error_code.hpp>

class CLogFile;

namespace SmtpServer {

// What the accept loop does after an accept has completed. Out of descriptors (EMFILE, or
// ENFILE for the whole system) an accept fails at once for as long as the clients wait, so
// retrying at once would spin: the loop pauses instead, and says so once per episode.
class CAcceptPause {
public:
    enum class Next { Accept, Pause };

    // Episodes are written to activityLog.
    explicit CAcceptPause(CLogFile& activityLog) : m_log(activityLog) {}

    // Writes "Out of file descriptors, accepting paused." when an episode begins and
    // "Accepting again." when the first accept after it succeeds.
    Next AfterAccept(const boost::system::error_code& error);

    static bool IsOutOfDescriptors(const boost::system::error_code& error);

private:
    CLogFile& m_log;
    bool m_paused = false;
};

}  // namespace SmtpServer
