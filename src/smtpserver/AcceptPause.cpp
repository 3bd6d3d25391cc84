/*
 * Decides after each accept whether the loop accepts again or pauses: running out of descriptors
 * pauses it and logs only the episode's first failure, and the first successful accept afterwards
 * ends the episode and logs it.
 */
#include "smtpserver/AcceptPause.h"

#include <boost/asio/error.hpp>

#include "log/LogFile.h"

namespace SmtpServer {

bool CAcceptPause::IsOutOfDescriptors(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors ||
           error == boost::system::errc::too_many_files_open_in_system;
}

CAcceptPause::Next CAcceptPause::AfterAccept(const boost::system::error_code& error) {
    if (IsOutOfDescriptors(error)) {
        if (!m_paused)
            m_log.Write(LogSource::kService, LogCode::kFailure, "%s\r\n",
                        "Out of file descriptors, accepting paused.");
        m_paused = true;
        return Next::Pause;
    }
    // Other errors return Accept but leave m_paused set, so the episode ends only on a later
    // success.
    if (!error && m_paused) {
        m_paused = false;
        m_log.Write(LogSource::kService, LogCode::kFailure, "%s\r\n", "Accepting again.");
    }
    return Next::Accept;
}

}  // namespace SmtpServer
