#pragma once
#include <cstdint>
#include <string>

#include "db/DbError.h"

// The 32-bit codes the database layer raises. They keep the values that the
// database error report has always printed, so operators can search for them.
namespace dbcode {
constexpr uint32_t kFail = 0x80004005;            // engine error; the engine's text is the description
constexpr uint32_t kPointer = 0x80004003;         // no connection object
constexpr uint32_t kOutOfMemory = 0x8007000E;
constexpr uint32_t kInvalidArg = 0x80070057;      // a value the procedure cannot take (negative cno)
constexpr uint32_t kTypeMismatch = 0x80020005;    // text that is not a GUID for a GUID parameter
constexpr uint32_t kTimeout = 0x80040E31;         // command time-out expired
constexpr uint32_t kObjectClosed = 0x800A0E78;    // procedure called on a closed connection
}  // namespace dbcode

// The message text of a code: the system text where there is one, else
// "IDispatch error #%d" for 0x80040201..0x8004FFFF, else "Unknown error 0x%0lX".
std::string DbErrorMessageText(uint32_t code);

CDbError MakeDbError(uint32_t code, const std::string& source, const std::string& description);
