#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/DbAccess.h"

// The sender program's statements: the due queue rows of one campaign, claimed for the
// sender that holds the campaign's lease (db/SenderLease.h), and the results of delivery
// attempts, each committed together with the change of its queue row.

// One queue row as the sender needs it.
struct DueQueueRow {
    int64_t no = 0;  // sq_no
    std::string msgId;
    std::string fromAddr;
    std::string toAddr;
    int flag = 0;  // failed attempts so far
    int64_t position = 0;
    uint32_t length = 0;
    uint32_t msgSize = 0;
};

// What became of one attempt.
struct SendAttemptResult {
    enum class Kind {
        Done,   // delivered or failed for good: a send-log row, the queue row removed
        Retry,  // tried again later: the queue row gets a new schedule and attempt count
    };
    Kind kind = Kind::Done;
    int64_t queueNo = 0;
    std::string msgId;
    std::string toAddr;
    int result = 0;           // the host's reply code; 0 when there was no reply
    std::string description;  // the reply text or the local reason
    std::string replyClass;   // its class (smtpclient/ReplyClass.h); empty: none was given
    double time = 0;          // when the attempt ended (OLE date)
    double nextSchedule = 0;  // Retry only
    int attempts = 0;         // Retry only: the new sq_flag
};

namespace senderqueue {

// Claims up to limit of the campaign's rows that are due at now, oldest first, for owner and
// returns them in that order. Only a row that nobody has claimed, or whose claimant's lease
// is gone, is taken, and only while owner holds the campaign's live lease (else nothing is),
// in one statement: no row is ever handed to two senders.
std::vector<DueQueueRow> ClaimDue(CDbAccess& db, int cno, const std::string& owner, double now,
                                  int limit);
// Gives back the rows owner claimed and has no result for (a sender that stops early).
void ReleaseClaims(CDbAccess& db, int cno, const std::string& owner);
// The first queued row of the campaign whatever its schedule; false when there is none.
bool SelectFirst(CDbAccess& db, int cno, DueQueueRow& row);
// Every result in one transaction: all of them or none. A result may be committed again
// (after a commit whose answer was lost): a send-log row is written only together with the
// removal of its queue row, so once; a new schedule also releases the row's claim.
void CommitResults(CDbAccess& db, int cno, const std::vector<SendAttemptResult>& results);
// The send-log rows of a campaign, oldest first: sl_time, sl_msgid, sl_toaddr, sl_result,
// sl_desc, sl_class (NULL for rows of a version before classes). Null when there are none
// or the campaign has no send log.
RecordsetPtr SendLogSelectAll(CDbAccess& db, int cno);

// How many results of a campaign fell into one reply class: its send-log rows (delivered:
// a 2xx reply; failed: any other) and its queue rows waiting for another attempt (the
// class of their last attempt).
struct ClassCount {
    std::string replyClass;  // empty for rows without a class
    int64_t delivered = 0, failed = 0, deferred = 0;
};
// One entry per class that has rows, in no particular order.
std::vector<ClassCount> CountByClass(CDbAccess& db, int cno);

// The shared send limit: ShareSendLimit rows count the messages sent to a domain in the
// current second of the database's clock by every sender of every node. Adds one for the
// domain when the count of the current second is below limit, in one statement; false when
// the limit is reached. now (local OLE date) is only recorded.
bool ShareSendLimitTake(CDbAccess& db, const std::string& domain, int limit, double now);

}  // namespace senderqueue
