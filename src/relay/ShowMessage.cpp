/*
 * Finds the campaign's store file and reads one record from it, giving the inflated message or a
 * one-line error.
 */
#include "relay/ShowMessage.h"

#include "relay/MessageStore.h"

namespace relay {

bool ShowMessage(const std::string& campaignsFolder, const std::string& campaignId,
                 int64_t position, uint32_t length, uint32_t size, std::string& message,
                 std::string& error) {
    std::string path = CMessageStore::StorePath(campaignsFolder, campaignId);
    // An empty path means campaignId was not recognised, so no store is opened.
    if (path.empty()) {
        error = "not a campaign identifier: " + campaignId;
        return false;
    }
    return CMessageStoreReader::ReadRecord(path, position, length, size, message, error);
}

}  // namespace relay
