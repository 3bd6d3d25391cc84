#pragma once
#include <functional>
#include <string>

#include "db/DbTarget.h"

class CLogFile;
class CServiceLogs;
class CServiceSettings;

// The database steps of the start-up and of a settings reload. Each opens a connection of its
// own and reports a database failure to the system error log under the step's context.
namespace settingsdb {

// Empty when the database answers (three tries, pause between them), else one line for the
// operator saying why not.
std::string TestConnection(const CDbTarget& database, CLogFile& sysErr,
                           const std::function<void()>& pause);
// Empty when the database has the tables of this product, else one line for the operator
// (also written to the activity log).
std::string CheckSchemaPresent(const CDbTarget& database, CServiceLogs& logs);
// The schema version into settings (0 for a database without the row); a failure leaves the
// version as it was.
void ReadSchemaVersion(const CDbTarget& database, CServiceSettings& settings, CLogFile& sysErr);
// Reads the SMTP settings rows and publishes them on top of the current ones (rows applied
// before a failure stay applied); true when a ServerPort row was among them. Senders of a
// schema with process rows lose them here: no sender runs before the service starts them.
bool LoadReceiverSettings(const CDbTarget& database, CServiceSettings& settings, CLogFile& sysErr);

}  // namespace settingsdb
