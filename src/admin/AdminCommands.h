#pragma once
#include <ostream>
#include <string>

#include "db/DbAccess.h"

// The database work of the admin tool kova-admin, on an open CDbAccess.
// Failures are CDbError (database) or std::invalid_argument (a value of the wrong form).
namespace admin {

// Empty when the service would take the value as given, else what is wrong with it (an
// unknown name, a value out of range, an address list the filter would not read whole).
std::string SmtpSettingError(const std::string& name, const std::string& value);
// Inserts or replaces an SMTP receiver setting. A replaced row keeps its place in
// the order SmtpConfigSelectAll returns. Unknown names are refused unless anyName.
void SetSmtpSetting(CDbAccess& db, const std::string& name, const std::string& value,
                    bool anyName = false);
// Inserts or replaces a GlobalConfig value.
void SetGlobalSetting(CDbAccess& db, const std::string& name, const std::string& value);

struct CampaignOptions {
    int on = -1;  // -1: relay campaigns (type 2) on, others off
    int soFlag = 0;
    bool deleted = false;
};
// Creates a campaign with its send-log table; returns its number.
int AddCampaign(CDbAccess& db, const std::string& id, int type, const std::string& name,
                const CampaignOptions& options = {});

// One line per row, tab-separated: cno, msgid, from, to, schedule, flag, position, length, msgsize.
void ListQueue(CDbAccess& db, std::ostream& out);
// The same lines for rows of those columns.
void PrintQueueRows(const RecordsetPtr& rows, std::ostream& out);
// One line per relay campaign, tab-separated: identifier, name.
void ListRelayCampaigns(CDbAccess& db, std::ostream& out);
// One line per row, tab-separated: time, source, category, type, description.
void ListEvents(CDbAccess& db, std::ostream& out);
// Adds a command-queue row; returns its cmd_id.
int InsertCommand(CDbAccess& db, const std::string& name, const std::string& param1,
                  const std::string& param2);

// "YYYY-MM-DD HH:MM:SS" of an OLE automation date.
std::string FormatOleDate(double oleDate);
// A column of the current row as one output field: NULL prints as an empty field, tabs
// and line ends as blanks; DateField formats a timestamp column like FormatOleDate.
std::string Field(const CDbRecordset& rows, const char* column);
std::string DateField(const CDbRecordset& rows, const char* column);

}  // namespace admin
