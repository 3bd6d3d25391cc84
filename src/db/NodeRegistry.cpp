/*
 * Keeps one heartbeat row per node sharing the database, stamped with the database engine's clock
 * so that every node compares one clock. Beat upserts the row, and Leave backdates it so it stops
 * counting as live. NodesSeenWithin reads rows no older than a given age, marks each one live
 * against kLiveSeconds, and feeds OtherLiveNodes, IsLive and the zone check. ZoneConflict compares
 * this process's UTC offset with that of the live nodes, because queue schedules are local times.
 */
#include "db/NodeRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "db/DbAccess.h"
#include "db/DbConnection.h"

namespace {

// "{NOW}" is the engine's clock in whole UTC seconds.
constexpr const char* kBeat =
    "INSERT INTO NodeHeartbeat (nh_node, nh_seen, nh_utc_offset, nh_pid, nh_host, nh_started) "
    "VALUES ($1, {NOW}, $2, $3, $4, $5) ON CONFLICT (nh_node) DO UPDATE SET "
    "nh_seen = excluded.nh_seen, nh_utc_offset = excluded.nh_utc_offset, nh_pid = excluded.nh_pid, "
    "nh_host = excluded.nh_host, nh_started = CASE WHEN NodeHeartbeat.nh_pid = excluded.nh_pid "
    "THEN NodeHeartbeat.nh_started ELSE excluded.nh_started END";
// The age is computed in the database. For example, with $1 = 30 and the clock at 1000, rows seen
// at 970 or later are returned, and one seen at 990 reports secondsAgo 10.
constexpr const char* kNodesSeen =
    "SELECT nh_node, {NOW} - nh_seen, nh_utc_offset, nh_pid, nh_host FROM NodeHeartbeat "
    "WHERE nh_seen >= {NOW} - $1 ORDER BY nh_node";

}  // namespace

namespace noderegistry {

// The start time is local time now. It replaces the stored one only when the pid differs, so a
// restarted service gets a new start while a running one keeps its first.
void Beat(CDbAccess& access, long utcOffsetMinutes, int64_t pid, const std::string& host) {
    CDbConnection& db = access.Connection();
    const std::string now = OleDateToDbText(platform::ToOleDate(platform::NowLocal()));
    db.Execute(WithDbClock(kBeat, db),
               {access.Target().node, int64_t{utcOffsetMinutes}, pid, host, now});
}

// Puts nh_seen one second beyond the live window, so secondsAgo becomes kLiveSeconds + 1. The node
// then drops out of NodesSeenWithin(kLiveSeconds) at once, but it still shows up in a longer
// window, marked not live.
void Leave(CDbAccess& access) {
    CDbConnection& db = access.Connection();
    db.Execute(
        WithDbClock("UPDATE NodeHeartbeat SET nh_seen = {NOW} - $2 - 1 WHERE nh_node = $1", db),
        {access.Target().node, int64_t{kLiveSeconds}});
}

std::vector<NodeRow> OtherLiveNodes(CDbAccess& access) {
    std::vector<NodeRow> nodes = NodesSeenWithin(access, kLiveSeconds);
    // Compared by name, so with an empty own node this removes the rows of node '' instead.
    std::erase_if(nodes, [&](const NodeRow& row) { return row.node == access.Target().node; });
    return nodes;
}

std::vector<NodeRow> NodesSeenWithin(CDbAccess& access, int64_t maxAgeSeconds) {
    CDbConnection& db = access.Connection();
    std::vector<NodeRow> nodes;
    for (const auto& r : db.Execute(WithDbClock(kNodesSeen, db), {maxAgeSeconds}).rows) {
        NodeRow row;
        row.node = r[0].value_or("");
        row.secondsAgo = FieldInt64(r[1]);
        row.utcOffsetMinutes = static_cast<long>(FieldInt64(r[2]));
        row.pid = FieldInt64(r[3]);
        row.host = r[4].value_or("");
        // Only differs from true when maxAgeSeconds exceeds kLiveSeconds.
        row.live = row.secondsAgo <= kLiveSeconds;
        nodes.push_back(std::move(row));
    }
    return nodes;
}

std::vector<std::pair<std::string, int64_t>> QueueRowsByNode(CDbAccess& access) {
    std::vector<std::pair<std::string, int64_t>> rows;
    // Queue rows with a NULL sq_node, those any sender may take, are listed under an empty name.
    for (const auto& r : access.Connection()
                             .Execute("SELECT sq_node, COUNT(*) FROM SendQueue GROUP BY sq_node "
                                      "ORDER BY sq_node",
                                      {}, false)
                             .rows)
        rows.emplace_back(r[0].value_or(""), FieldInt64(r[1]));
    return rows;
}

bool IsLive(CDbAccess& access, const std::string& node) {
    for (const NodeRow& row : NodesSeenWithin(access, kLiveSeconds))
        if (row.node == node) return true;
    return false;
}

// True only once every table and column that node support relies on exists, which means the schema
// upgrade has run on this database.
bool SchemaReady(CDbAccess& access) {
    CDbConnection& db = access.Connection();
    return db.TableExists("NodeHeartbeat") && db.TableExists("CommandDone") &&
           db.ColumnExists("SendQueue", "sq_node") && db.ColumnExists("EventLog", "el_node") &&
           db.ColumnExists("CommandQueue", "cmd_node") &&
           db.ColumnExists("ShareSendLimit", "ssl_second") &&
           db.ColumnExists("SenderLease", "ls_node");
}

// The first live node whose UTC offset differs from offsetMinutes (this node excluded unless
// includeSelf); false when every live node keeps that offset.
static bool FindOtherZone(CDbAccess& access, long offsetMinutes, bool includeSelf,
                          NodeRow& differing) {
    // Rows come in node-name order, so the reported node is the first differing one by name.
    for (const NodeRow& row : NodesSeenWithin(access, kLiveSeconds)) {
        if (!includeSelf && row.node == access.Target().node) continue;
        if (row.utcOffsetMinutes != offsetMinutes) {
            differing = row;
            return true;
        }
    }
    return false;
}

std::string ZoneConflict(CDbAccess& access, bool includeSelf) {
    // The offset at the current moment, so it follows the local clock's present rule.
    const long own = platform::UtcOffsetMinutesAt(std::time(nullptr));
    NodeRow other;
    // An empty text means no conflict.
    if (!FindOtherZone(access, own, includeSelf, other)) return {};
    const std::string self =
        access.Target().node.empty() ? "this process" : "node " + access.Target().node;
    return "the local time of " + self + " is " + OffsetText(own) + ", but node " + other.node +
           ", which shares the database, keeps " + OffsetText(other.utcOffsetMinutes) +
           "; queue schedules are local times, so every node and sender must run in one zone "
           "(set TZ alike)";
}

// For example, -330 gives sign '-' and magnitude 330, producing "UTC-05:30"; 0 gives "UTC+00:00".
std::string OffsetText(long minutes) {
    const char sign = minutes < 0 ? '-' : '+';
    const long magnitude = std::labs(minutes);
    char text[32];
    std::snprintf(text, sizeof(text), "UTC%c%02ld:%02ld", sign, magnitude / 60, magnitude % 60);
    return text;
}

}  // namespace noderegistry
