#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CDbAccess;

// The nodes that share one database (table NodeHeartbeat): each service renews its node's
// row every few seconds, so a node is live while its row is younger than kLiveSeconds of the
// database's own clock. The node is the CDbAccess target's. Each function is one statement
// (or a short fixed sequence) on an open CDbAccess; failures are CDbError.
namespace noderegistry {

// A node that stops renewing its row counts as gone after this many seconds.
constexpr int kLiveSeconds = 30;

struct NodeRow {
    std::string node;
    int64_t secondsAgo = 0;     // since its service last renewed the row
    long utcOffsetMinutes = 0;  // local time - UTC of the node, then
    int64_t pid = 0;
    std::string host;
    bool live = false;
};

// Writes this node's row: seen now, with the node's current UTC offset.
void Beat(CDbAccess& db, long utcOffsetMinutes, int64_t pid, const std::string& host);
// Marks this node gone at once (a service that stops): commands for every node no longer
// wait for it. The row stays, for kova-admin status.
void Leave(CDbAccess& db);
// The live nodes other than this one.
std::vector<NodeRow> OtherLiveNodes(CDbAccess& db);
// Every node seen within the last maxAgeSeconds, this one included, by name.
std::vector<NodeRow> NodesSeenWithin(CDbAccess& db, int64_t maxAgeSeconds);
// Queue rows by the node that holds their records ("" for rows of no node).
std::vector<std::pair<std::string, int64_t>> QueueRowsByNode(CDbAccess& db);
// Whether the named node is live.
bool IsLive(CDbAccess& db, const std::string& node);
// Whether the database has the tables and columns of nodes (kova-admin init-db adds them).
bool SchemaReady(CDbAccess& db);

// Empty when every live node keeps the local zone's current offset from UTC (this node
// excluded when includeSelf is false), else the error naming both offsets. Queue schedules
// are local times without a zone, so a node or sender in another zone would send early or
// hours late; current offsets are compared, so a daylight-saving change all nodes share passes.
std::string ZoneConflict(CDbAccess& db, bool includeSelf);

// "UTC+09:00" for 540.
std::string OffsetText(long minutes);

}  // namespace noderegistry
