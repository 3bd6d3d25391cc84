#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/DbAccess.h"

// The delivery side as the database shows it, for the service's metrics: the senders are
// processes of their own, and what they did is in the send logs and the queue they leave.
namespace dbops {

// Results of the campaigns of one type, by reply class.
struct DeliveryClassFigures {
    int campaignType = 0;
    std::string replyClass;  // empty: no class recorded
    int64_t delivered = 0;   // send-log rows with a 2xx result
    int64_t failed = 0;      // other send-log rows
    int64_t deferred = 0;    // queue rows waiting after at least one failed attempt
};

// One campaign's part of the send queue.
struct CampaignQueueFigures {
    int cno = 0;
    std::string campaignId;  // empty for a number without a campaign row
    int64_t rows = 0;
    int64_t dueRows = 0;
    double oldestDue = 0;  // OLE date of the earliest schedule already due; 0 when none is
};

struct DeliveryFigures {
    std::vector<DeliveryClassFigures> classes;
    std::vector<CampaignQueueFigures> queue;
};

// now: the OLE date (local time) that decides what is due. Failures are CDbError.
DeliveryFigures ReadDeliveryFigures(CDbAccess& db, double now);

}  // namespace dbops
