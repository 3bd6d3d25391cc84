/*
 * Zero-timeout poll; a failing poll (-1) also counts as ready.
 */
#include "platform/Descriptor.h"

#include <poll.h>

namespace platform {

bool HasInputOrError(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace platform
