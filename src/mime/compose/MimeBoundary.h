#pragma once
#include <ctime>
#include <string>

namespace mime {

// The next number of the process-wide boundary counter: 1 for the first boundary of the
// process. Shared by all composers, so two messages never get the same boundary.
int NextBoundaryNumber();

// "NextPart_" + "_number.processId.time" (time: seconds since 1970, low 32 bits).
std::string FormatBoundary(int number, int processId, std::time_t now);

}  // namespace mime
