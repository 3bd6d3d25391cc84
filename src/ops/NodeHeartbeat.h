#pragma once
#include <string>

class CDbAccess;

// This service's row among the nodes sharing the database: written at start, after the
// checks that keep a node out of a database it would harm, and renewed while it runs.
class CNodeHeartbeat {
public:
    // Every few seconds: other nodes count this one live for noderegistry::kLiveSeconds.
    static constexpr int kBeatSeconds = 5;

    // Empty when the node may join: the database has the node tables and every live node
    // keeps this machine's zone; the first heartbeat is then written. Else why not.
    static std::string Join(CDbAccess& db);
    // Renews the row; failures are CDbError.
    static void Beat(CDbAccess& db);
};
