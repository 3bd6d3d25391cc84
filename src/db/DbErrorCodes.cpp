/*
 * Turns a database-layer code into the message text that CDbError carries: fixed texts for five
 * codes, a numbered dispatch message or a hexadecimal text for the rest. MakeDbError pairs that
 * text with the source and the engine's description.
 */
#include "db/DbErrorCodes.h"

#include <cstdio>

std::string DbErrorMessageText(uint32_t code) {
    switch (code) {
        case dbcode::kFail: return "Unspecified error";
        case dbcode::kPointer: return "Invalid pointer";
        case dbcode::kOutOfMemory: return "Not enough memory resources are available to complete this operation.";
        case dbcode::kInvalidArg: return "The parameter is incorrect.";
        case dbcode::kTypeMismatch: return "Type mismatch.";
        default: break;
    }
    // For example, kTimeout 0x80040E31 has no case, so it prints "IDispatch error #3121" (0xE31 -
    // 0x200 = 0xC31).
    char buffer[64];
    // Codes from dispatch interfaces carry their own number above 0x80040200.
    if (code >= 0x80040201u && code <= 0x8004FFFFu && (code & 0xFFFFu) != 0x0200u)
        std::snprintf(buffer, sizeof(buffer), "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    else
        std::snprintf(buffer, sizeof(buffer), "Unknown error 0x%0lX", static_cast<unsigned long>(code));
    return buffer;
}

CDbError MakeDbError(uint32_t code, const std::string& source, const std::string& description) {
    return CDbError(code, DbErrorMessageText(code), source, description);
}
