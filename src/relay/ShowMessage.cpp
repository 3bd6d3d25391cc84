#include "relay/ShowMessage.h"

#include <strings.h>

#include "relay/CampaignId.h"
#include "relay/MessageStore.h"

namespace relay {

bool ShowMessage(const std::string& campaignsFolder, const std::string& campaignId,
                 int64_t position, uint32_t length, uint32_t size, std::string& message,
                 std::string& error) {
    std::string id = strcasecmp(campaignId.c_str(), kNoCampaignId) == 0
                         ? std::string(kNoCampaignId)
                         : NormaliseCampaignId(campaignId);
    std::string path = CMessageStore::StorePath(campaignsFolder, id);
    if (path.empty()) {
        error = "not a campaign identifier: " + campaignId;
        return false;
    }
    return CMessageStoreReader::ReadRecord(path, position, length, size, message, error);
}

}  // namespace relay
