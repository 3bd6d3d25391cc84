#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "db/DbAccess.h"

// What an operator does to queued mail and to campaigns: delete, hold, release or make due
// queue rows chosen by message, campaign, recipient, recipient domain or node, and switch a
// campaign off (pause) or on. On an open CDbAccess; failures are CDbError.
//
// A row a running sender has claimed (its claimant holds a live lease) is in flight: the
// sender may be handing it to the host right now, and its result is committed against the
// row. Every action leaves such rows alone and counts them, so that a delivered message
// always gets its send-log row and is never sent twice.
namespace queuecontrol {

// Rows that match every selector given; at least one must be given.
struct Selection {
    std::optional<int> cno = std::nullopt;
    std::optional<std::string> msgId = std::nullopt;      // exact
    std::optional<std::string> recipient = std::nullopt;  // without regard to letter case
    std::optional<std::string> domain =
        std::nullopt;  // the recipient's domain, without regard to case
    std::optional<std::string> node = std::nullopt;  // the node whose store holds the record
    bool Empty() const { return !cno && !msgId && !recipient && !domain && !node; }
};

enum class Action {
    Delete,   // the rows go; their stored messages go with the campaign's store later
    Hold,     // no sender takes them until they are released
    Release,  // held rows wait for their schedule again
    Retry,    // due now: the sender takes them at its next look at the queue
};
const char* ActionName(Action action);

struct Counts {
    int64_t matched = 0;   // rows the action would change
    int64_t inFlight = 0;  // rows that match but a running sender has claimed
};
// How many rows the action would change now, and how many it leaves because they are in
// flight. Release counts held rows only, Hold rows not held yet.
Counts Count(CDbAccess& db, Action action, const Selection& selection);
// Applies the action in one statement; returns the rows changed. now (OLE date, local time)
// is the new schedule of Retry.
int64_t Apply(CDbAccess& db, Action action, const Selection& selection, double now);

// Switches the campaign on or off (Campaign.c_on); false when no campaign has the number.
bool SetCampaignOn(CDbAccess& db, int cno, bool on);
// 1 on, 0 off, nullopt when there is no such campaign.
std::optional<bool> CampaignOn(CDbAccess& db, int cno);

}  // namespace queuecontrol
