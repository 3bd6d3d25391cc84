/*
 * Sends a systemd notification as one datagram on a fresh Unix socket to the address in
 * NOTIFY_SOCKET, which is either a path or an abstract name written with a leading '@'.
 */
#include "platform/ServiceManagerNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

bool NotifyServiceManager(const char* state) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) return false;
    size_t nameLength = std::strlen(socketName);
    sockaddr_un address{};
    if (nameLength >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketName, nameLength);
    // A name beginning with '@' is in the abstract namespace: its first byte is NUL.
    if (socketName[0] == '@') address.sun_path[0] = '\0';
    if (socketName[0] != '/' && socketName[0] != '@') return false;
    // The length counts only the name bytes, with no trailing NUL, as an abstract name needs; "@x"
    // gives the offset of sun_path plus 2.
    socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameLength);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    size_t length = std::strlen(state);
    ssize_t sent = ::sendto(fd, state, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                            addressLength);
    ::close(fd);
    return sent == static_cast<ssize_t>(length);
}

}  // namespace platform
