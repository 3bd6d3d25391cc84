#include "platform/CurrentProcess.h"

#include <unistd.h>

namespace platform {

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace platform
