#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/DbAccess.h"

// Figures of campaigns for operators: one line per campaign with its queue and send-log
// totals, and the progress of one campaign. On an open CDbAccess; failures are CDbError.
namespace campaignfigures {

struct CampaignLine {
    int cno = 0;
    std::string id;
    std::string name;
    int type = 0;
    bool on = false;
    int64_t queued = 0;       // send-queue rows
    int64_t deferred = 0;     // of them, rows waiting for another attempt
    int64_t held = 0;         // of them, rows an operator holds
    int64_t delivered = 0;    // send-log rows with a 2xx reply
    int64_t failed = 0;       // other send-log rows
    double lastActivity = 0;  // OLE date of the newest queued row or result; 0: none
};
// Every campaign not marked deleted, by number.
std::vector<CampaignLine> Campaigns(CDbAccess& db);

struct QueueState {
    int64_t queued = 0;
    int64_t due = 0;  // not held, schedule at or before now
    int64_t held = 0;
    int64_t deferred = 0;    // attempted at least once, waiting for the next attempt
    int64_t inFlight = 0;    // claimed by a sender whose lease lives
    double nextAttempt = 0;  // the earliest schedule of a row not held; 0: none
};
// The queue of one campaign at now (OLE date, local time).
QueueState CampaignQueue(CDbAccess& db, int cno, double now);
// Send-log rows of the campaign written at or after since, and of them those delivered.
struct Results {
    int64_t all = 0;
    int64_t delivered = 0;
};
Results ResultsSince(CDbAccess& db, int cno, double since);

}  // namespace campaignfigures
