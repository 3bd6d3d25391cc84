#pragma once
#include <cstdint>
#include <string>

class CDbAccess;

// The lease that lets one sender at a time deliver a campaign's queue rows of one node
// (table SenderLease, one row per campaign number and node; the node is the CDbAccess
// target's). Expiry times are whole seconds of the database's own clock,
// so senders on several machines sharing one database need no agreement between their
// clocks. Each function is one statement on an open CDbAccess; failures are CDbError.
namespace senderlease {

// The current holder of a campaign's lease, as far as the database knows.
struct Holder {
    std::string owner;        // empty when nobody holds a live lease
    int64_t secondsLeft = 0;  // until the lease expires, when there is a holder
};

// Takes the lease for seconds from now: when nobody holds it, its holder's time is over, or
// owner holds it already. True when owner holds it now; one statement, so of two senders
// asking at once exactly one gets it.
bool Acquire(CDbAccess& db, int cno, const std::string& owner, int seconds);
// Moves the expiry of owner's lease to seconds from now; false when owner no longer holds
// it (another took it over after it expired, or it was released).
bool Renew(CDbAccess& db, int cno, const std::string& owner, int seconds);
// Gives the lease up, if owner still holds it.
void Release(CDbAccess& db, int cno, const std::string& owner);
// Who holds a live lease on the campaign on this node.
Holder LiveHolder(CDbAccess& db, int cno);
// How many senders of every node hold a live lease on the campaign: they share its rate.
int LiveSenders(CDbAccess& db, int cno);
// Whether the database has the tables and columns of leases and claims, and the reply class
// of a waiting row (kova-admin init-db adds them to a database of an earlier version).
bool SchemaReady(CDbAccess& db);

}  // namespace senderlease
