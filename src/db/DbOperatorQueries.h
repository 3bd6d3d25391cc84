#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/DbAccess.h"

// What operators look at and the admin tool's command hand-over: the event table, the
// command queue, the send queue by campaign, age and filter. On an open CDbAccess;
// failures are CDbError.
namespace dbops {

// True when the product's tables exist (init-db has run).
bool DatabaseInitialised(CDbAccess& db);

struct EventRow {
    int64_t no = 0;
    double time = 0;  // OLE automation date, local time
    std::string source;
    std::string category;
    int type = 0;
    std::string description;
};
// The number of the newest event row; 0 when the table is empty.
int64_t LastEventNo(CDbAccess& db);
// Rows written after the row numbered afterNo, oldest first, at most limit.
std::vector<EventRow> EventsAfter(CDbAccess& db, int64_t afterNo, int limit);
// The newest count rows, oldest first.
std::vector<EventRow> LastEvents(CDbAccess& db, int count);

// Whether the command row is still waiting for the service.
bool CommandQueueHas(CDbAccess& db, int cmdId);
// Removes one command row; false when it was gone already (the service took it).
bool CommandQueueDeleteOne(CDbAccess& db, int cmdId);

// Queue rows of one campaign within one age band.
struct QueueShape {
    int cno = 0;
    std::string campaignId;  // empty for a number without a campaign row
    int band = 0;            // index of the band: 0 the youngest
    int64_t rows = 0;
    int64_t bytes = 0;  // message sizes, before compression
    double oldest = 0;  // OLE date the oldest row was queued; 0 when unknown
};
// bandStarts: OLE dates, newest first; band i holds rows queued at or after bandStarts[i]
// (and before bandStarts[i-1]); the last band, index bandStarts.size(), the older rest.
std::vector<QueueShape> QueueShapeByCampaign(CDbAccess& db, const std::vector<double>& bandStarts);

// Send-queue rows that match every filter given, oldest first, with the columns of
// SendQueueSelectAll; null when none match.
struct QueueFilter {
    std::optional<int> cno;
    std::optional<std::string> msgId;      // exact
    std::optional<std::string> recipient;  // without regard to letter case
};
RecordsetPtr SendQueueSelect(CDbAccess& db, const QueueFilter& filter);

// Every GlobalConfig row, by name.
std::vector<std::pair<std::string, std::string>> GlobalSettings(CDbAccess& db);

// Rows in the send queue, of every campaign.
int64_t QueuedRows(CDbAccess& db);

// Senders running: those holding a live campaign lease (on a database of a version before
// leases, the SendProcess rows).
int64_t RunningSenders(CDbAccess& db);

}  // namespace dbops
