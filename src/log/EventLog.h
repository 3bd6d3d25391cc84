#pragma once
#include <string>

class CDbAccess;

// Texts of the event-table rows that the management front end shows (string
// table ids 201 to 211). 205 to 207, 210 and 211 are printf formats.
enum EventTextId {
    kEventServiceStarted = 201,        // "System", type 1
    kEventServiceStopped = 202,        // "System", type 1
    kEventConfigApplied = 203,         // "Config", type 1
    kEventConfigFailed = 204,          // "Config", type 3
    kEventSenderNotCreated = 205,      // "Launcher", type 3: (error code %d, campaign %s)
    kEventSenderStopped = 206,         // "Config", type 1: (campaign %s)
    kEventInvalidCommand = 207,        // "Config", type 1: (command %s, parameter 1 %s)
    kEventTestSenderNotCreated = 210,  // "Launcher", type 3: (error code %d, campaign %s)
    kEventSenderFailed = 211  // "Launcher", type 3: (exit status %d, campaign %s) reason %s
};

// Event types of the event table.
constexpr int kEventTypeInformation = 1;
constexpr int kEventTypeWarning = 2;
constexpr int kEventTypeError = 3;
// The source of every row this service writes.
constexpr const char* kEventSource = "SMTPR";

// The text of an id (UTF-8); empty for an id that is not in the table.
const char* EventText(int id);
// The text of an id filled with printf arguments (for 205 to 207 and 210).
std::string FormatEventText(int id, ...);

// The English meaning of an event row's text from the table above (with its values filled
// in), for operators who do not read Korean; empty for any other text.
std::string EventTextInEnglish(const std::string& description);

// Writes one event-table row through EventLogInsert. On a closed object it opens,
// inserts and closes, and a database error is swallowed (the object is closed).
// On an open object it inserts and leaves it open; a database error reaches the caller.
void WriteEventLog(CDbAccess& db, const std::string& source, const std::string& category, int type,
                   const std::string& description, const std::string& cid = "");
