#include "ops/NodeHeartbeat.h"

#include <ctime>

#include "db/DbAccess.h"
#include "db/DbTarget.h"
#include "db/NodeRegistry.h"
#include "platform/CurrentProcess.h"
#include "platform/LocalTime.h"
#include "platform/Paths.h"

namespace {

// Two services under one node name would each deliver the other's queue rows from the wrong
// store. A live row of this name is another service's unless it is this machine's and its
// process is gone (a restart after a crash).
std::string NameInUse(CDbAccess& db) {
    const std::string& node = db.Target().node;
    for (const noderegistry::NodeRow& row :
         noderegistry::NodesSeenWithin(db, noderegistry::kLiveSeconds)) {
        if (row.node != node) continue;
        const bool here = row.host == platform::HostName();
        if (here && (row.pid == platform::CurrentProcessId() ||
                     !platform::ProcessRuns(static_cast<int>(row.pid))))
            continue;
        return "node " + node + " runs already (pid " + std::to_string(row.pid) + " on " +
               row.host + ", seen " + std::to_string(row.secondsAgo) +
               " s ago): every service sharing the database needs a \"Node Name\" of its own";
    }
    return {};
}

}  // namespace

std::string CNodeHeartbeat::Join(CDbAccess& db) {
    if (!noderegistry::SchemaReady(db))
        return "the database has no node tables yet: run kova-admin init-db to upgrade it";
    if (std::string conflict = noderegistry::ZoneConflict(db, false); !conflict.empty())
        return conflict;
    if (std::string twin = NameInUse(db); !twin.empty()) return twin;
    Beat(db);
    return {};
}

void CNodeHeartbeat::Beat(CDbAccess& db) {
    noderegistry::Beat(db, platform::UtcOffsetMinutesAt(std::time(nullptr)),
                       platform::CurrentProcessId(), platform::HostName());
}
