#include "ops/NodeHeartbeat.h"

#include <ctime>

#include "db/DbAccess.h"
#include "db/NodeRegistry.h"
#include "platform/CurrentProcess.h"
#include "platform/LocalTime.h"
#include "platform/Paths.h"

std::string CNodeHeartbeat::Join(CDbAccess& db) {
    if (!noderegistry::SchemaReady(db))
        return "the database has no node tables yet: run kova-admin init-db to upgrade it";
    if (std::string conflict = noderegistry::ZoneConflict(db, false); !conflict.empty())
        return conflict;
    Beat(db);
    return {};
}

void CNodeHeartbeat::Beat(CDbAccess& db) {
    noderegistry::Beat(db, platform::UtcOffsetMinutesAt(std::time(nullptr)),
                       platform::CurrentProcessId(), platform::HostName());
}

void CNodeHeartbeat::Leave(CDbAccess& db) { noderegistry::Leave(db); }
