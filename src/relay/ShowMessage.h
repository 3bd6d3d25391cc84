#pragma once
#include <cstdint>
#include <string>

// The admin tool's "show-message": the message a queue row points at, read from the
// campaign's store exactly as the sender program reads it.
namespace relay {

// campaignId: a campaign identifier in any letter case, with or without braces, or the
// identifier of mail without a campaign. False with a one-line error when the record
// cannot be read or does not inflate to exactly size bytes.
bool ShowMessage(const std::string& campaignsFolder, const std::string& campaignId,
                 int64_t position, uint32_t length, uint32_t size, std::string& message,
                 std::string& error);

}  // namespace relay
