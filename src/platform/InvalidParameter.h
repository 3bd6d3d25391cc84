#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Bounded copies report an overflow through one handler for the process, as the C run-time's
// invalid-parameter handler is one per process (the service writes "CRT invalid parameter."
// to its activity log, given as context); without a handler nothing is reported.
using InvalidParameterHandler = void (*)(void* context);
void SetInvalidParameterHandler(InvalidParameterHandler handler, void* context = nullptr);
void ReportInvalidParameter();

// Copies src into dst when it has at most maxChars characters; otherwise dst becomes
// empty, the overflow is reported and the result is false.
bool BoundedAssign(std::string& dst, std::string_view src, std::size_t maxChars);

}  // namespace platform
