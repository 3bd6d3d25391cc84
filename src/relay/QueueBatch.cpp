#include "relay/QueueBatch.h"

#include <exception>

#include "config/AppConfig.h"
#include "db/DbAccess.h"
#include "relay/MailRelay.h"
#include "relay/MessageStore.h"
#include "relay/RelayStageTimes.h"

namespace {

// Connection and command time-outs of the queue rows' transactions.
constexpr int kConnectTimeout = 60;
constexpr int kCommandTimeout = 300;

// All rows of the given messages in one transaction; false (rolled back) on any failure.
bool CommitRows(CDbAccess& db, const std::vector<CMailRelay*>& messages,
                const std::vector<CQueueLocator>& locators, bool logError) {
    try {
        db.BeginBatch(kConnectTimeout, kCommandTimeout);
        for (size_t i = 0; i < messages.size(); ++i)
            messages[i]->InsertRowsOrThrow(db, locators[i]);
        db.CommitBatch();
        return true;
    } catch (const CDbError& error) {
        db.RollbackBatch();
        if (logError) SysErrLog()->LogComError("CMailRelay::Relay", error);
    } catch (const std::exception&) {
        db.RollbackBatch();
    }
    return false;
}

void Finish(CMailRelay& message, bool stored) {
    if (stored)
        message.LogAdded();
    else
        message.LogFailed();
    message.Complete(stored);
}

}  // namespace

size_t StoreAndQueue(CDbAccess& db, CMessageStore& store, const std::vector<CMailRelay*>& batch,
                     bool syncStore) {
    using Clock = CRelayStageTimes::Clock;
    CRelayStageTimes& times = CRelayStageTimes::Instance();
    auto stageStart = Clock::now();
    // Each message of the batch waits for the whole of each step.
    auto endStage = [&](CRelayStageTimes::Stage stage, size_t messages) {
        const auto now = Clock::now();
        times.Add(stage, now - stageStart, messages);
        stageStart = now;
    };
    std::vector<CMailRelay*> written;
    std::vector<CQueueLocator> locators;
    written.reserve(batch.size());
    locators.reserve(batch.size());
    for (CMailRelay* message : batch) {
        CQueueLocator locator;
        locator.size = message->GetDataLength();
        if (message->WriteMessage(store, locator.position, locator.length)) {
            written.push_back(message);
            locators.push_back(locator);
        } else {
            Finish(*message, false);
        }
    }
    endStage(CRelayStageTimes::kWrite, batch.size());
    if (written.empty()) return 0;

    // The records reach the disk before any row points at them; records that did not
    // stay unreferenced garbage in the store.
    if (syncStore && !store.Sync()) {
        for (CMailRelay* message : written) Finish(*message, false);
        return 0;
    }
    endStage(CRelayStageTimes::kFlush, written.size());

    if (CommitRows(db, written, locators, false)) {
        endStage(CRelayStageTimes::kCommit, written.size());
        times.AddBatch(written.size());
        for (CMailRelay* message : written) Finish(*message, true);
        return written.size();
    }
    size_t stored = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        const bool ok = CommitRows(db, {written[i]}, {locators[i]}, true);
        Finish(*written[i], ok);
        stored += ok ? 1 : 0;
    }
    return stored;
}
