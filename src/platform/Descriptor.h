#pragma once

namespace platform {

// True when the descriptor has something to read, has reached end-of-file or is in error,
// right now, without waiting; false when it is quiet.
bool HasInputOrError(int fd);

}  // namespace platform
