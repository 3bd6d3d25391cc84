/*
 * Reads lines from a descriptor, while a pipe written by Cancel lets another thread wake a blocked
 * poll. ReadLine takes lines out of m_pending, the bytes read past the last returned line, and
 * reads more only when no newline is buffered there. m_ended records end of input or a failure, so
 * later calls only use up what is left.
 */
#include "platform/ConsoleInput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

CConsoleInput::CConsoleInput(int fd) : m_fd(fd) {
    // Without the pipe both ends stay -1: Cancel then does nothing and poll watches only the
    // input.
    if (::pipe2(m_cancelPipe, O_CLOEXEC | O_NONBLOCK) != 0) m_cancelPipe[0] = m_cancelPipe[1] = -1;
}

CConsoleInput::~CConsoleInput() {
    for (int fd : m_cancelPipe)
        if (fd >= 0) ::close(fd);
}

void CConsoleInput::Cancel() {
    if (m_cancelPipe[1] < 0) return;
    char byte = 1;
    ssize_t ignored = ::write(m_cancelPipe[1], &byte, 1);
    (void)ignored;
}

CConsoleInput::Result CConsoleInput::ReadLine(std::string& line, std::size_t maxChars) {
    line.clear();
    // Once set, the rest of the overlong line is read and dropped up to its newline.
    bool overflowed = false;
    for (;;) {
        // A line may already be waiting from an earlier read.
        size_t newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            std::string_view head(m_pending.data(), newline + 1);
            if (!overflowed && line.size() + head.size() <= maxChars) {
                line.append(head);
            } else {
                if (!overflowed) line.append("\x01[too long]");
                overflowed = true;
            }
            m_pending.erase(0, newline + 1);
            return Result::Line;
        }
        if (!overflowed && line.size() + m_pending.size() <= maxChars) {
            line.append(m_pending);
        } else if (!overflowed) {
            overflowed = true;
            line.append("\x01[too long]");
        }
        m_pending.clear();
        // With the input ended, a last piece without a newline comes back in line together with
        // End.
        if (m_ended) return Result::End;

        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_cancelPipe[0], POLLIN, 0}};
        int ready = ::poll(fds, m_cancelPipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            m_ended = true;
            continue;
        }
        // Cancel wins over waiting input, and its byte is never read, so the pipe stays readable
        // for every later poll.
        if (fds[1].revents) return Result::Cancelled;
        char buffer[256];
        ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The end of the input and a failed read both end the reading: retrying a read
        // that keeps failing would only spin.
        if (n <= 0) {
            m_ended = true;
            continue;
        }
        m_pending.append(buffer, static_cast<size_t>(n));
    }
}

bool WriteConsoleText(std::string_view text, int fd) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure rather than being retried.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace platform
