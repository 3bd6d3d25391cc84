/*
 * Turns launcher and command-processor outcomes into event-table rows: each function hands
 * WriteEventLog the shared source, a category ("Launcher" or "Config"), a type and a text built by
 * FormatEventText or EventText. No database error is caught here, so it reaches the caller.
 */
#include "ops/OpsEvents.h"

#include "log/EventLog.h"
#include "db/DbAccess.h"

namespace OpsEvents {

void SenderNotCreated(CDbAccess& db, int errorCode, const std::string& campaignId) {
    WriteEventLog(db, kEventSource, "Launcher", kEventTypeError,
                  FormatEventText(kEventSenderNotCreated, errorCode, campaignId.c_str()));
}

void TestSenderNotCreated(CDbAccess& db, int errorCode, const std::string& campaignId) {
    WriteEventLog(db, kEventSource, "Launcher", kEventTypeError,
                  FormatEventText(kEventTestSenderNotCreated, errorCode, campaignId.c_str()));
}

void SenderFailed(CDbAccess& db, int exitStatus, const std::string& campaignId,
                  const std::string& reason) {
    // Only this row also passes the campaign id as a separate argument, beside the text.
    WriteEventLog(
        db, kEventSource, "Launcher", kEventTypeError,
        FormatEventText(kEventSenderFailed, exitStatus, campaignId.c_str(), reason.c_str()),
        campaignId);
}

void SettingsApplied(CDbAccess& db, bool applied) {
    // Success writes an information row and failure an error row, each with its own text.
    if (applied)
        WriteEventLog(db, kEventSource, "Config", kEventTypeInformation,
                      EventText(kEventConfigApplied));
    else
        WriteEventLog(db, kEventSource, "Config", kEventTypeError, EventText(kEventConfigFailed));
}

void SenderStopped(CDbAccess& db, const std::string& campaignId) {
    WriteEventLog(db, kEventSource, "Config", kEventTypeInformation,
                  FormatEventText(kEventSenderStopped, campaignId.c_str()));
}

void InvalidCommand(CDbAccess& db, const std::string& name, const std::string& param1) {
    // An unrecognised command is written as information, not as an error.
    WriteEventLog(db, kEventSource, "Config", kEventTypeInformation,
                  FormatEventText(kEventInvalidCommand, name.c_str(), param1.c_str()));
}

}  // namespace OpsEvents
