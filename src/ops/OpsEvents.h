#pragma once
#include <string>

class CDbAccess;

// The event-table rows written by the launcher and the command processor (source
// "SMTPR", no campaign id). On an open connection a database error goes to the caller.
namespace OpsEvents {

// 205 (campaign sender) / 210 (test sender): the process could not be created.
void SenderNotCreated(CDbAccess& db, int errorCode, const std::string& campaignId);
void TestSenderNotCreated(CDbAccess& db, int errorCode, const std::string& campaignId);
// 203 / 204: the SMTP settings were (not) applied.
void SettingsApplied(CDbAccess& db, bool applied);
// 211: a sender ended with an error; reason: what it said last.
void SenderFailed(CDbAccess& db, int exitStatus, const std::string& campaignId,
                  const std::string& reason);
// 206: a sender ended on a stop request.
void SenderStopped(CDbAccess& db, const std::string& campaignId);
// 207: an unrecognised command.
void InvalidCommand(CDbAccess& db, const std::string& name, const std::string& param1);

}  // namespace OpsEvents
