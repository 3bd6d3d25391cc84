/*
 * Sets the same whole-second receive and send time-out on a socket; when the receive option fails,
 * the send time-out is left unchanged.
 */
#include "platform/SocketTimeout.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace platform {

int SetSocketTimeouts(int socket, int seconds) {
    struct timeval tv {};
    tv.tv_sec = seconds;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
    return 0;
}

}  // namespace platform
