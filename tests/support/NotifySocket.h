#pragma once
// The datagram socket systemd gives a service in NOTIFY_SOCKET, for tests that read what
// the service reports (READY=1, STOPPING=1).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace testsupport {

class NotifySocket {
public:
    explicit NotifySocket(std::string path) : m_path(std::move(path)) {
        m_sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_sock < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(m_sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(m_sock);
            m_sock = -1;
        }
    }
    ~NotifySocket() {
        if (m_sock >= 0) ::close(m_sock);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // True when the socket is bound to its path.
    bool IsOpen() const { return m_sock >= 0; }
    const std::string& Path() const { return m_path; }

    // The next datagram; "(nothing)" when none comes within a minute.
    std::string Receive() const {
        pollfd p{m_sock, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return "(nothing)";
        char buffer[256];
        ssize_t n = ::recv(m_sock, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("(error)");
    }

private:
    std::string m_path;
    int m_sock = -1;
};

}  // namespace testsupport
