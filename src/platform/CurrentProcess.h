#pragma once

namespace platform {

// The identifier of this process.
int CurrentProcessId();

}  // namespace platform
