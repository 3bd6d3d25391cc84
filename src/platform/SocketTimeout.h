#pragma once

namespace platform {

// Every later send and receive on the socket fails after this many seconds of waiting
// (a blocking client that must not hang on a silent peer). 0 or the errno value.
int SetSocketTimeouts(int socket, int seconds);

}  // namespace platform
