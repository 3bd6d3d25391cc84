/*
 * Keeps the three header values of each campaign as GlobalConfig rows, keyed by value name and
 * campaign number. Read fetches all three keys in one query and fills each field by matching the
 * returned row's name. Write applies a list of changes, replacing or deleting rows, inside one
 * transaction. On any failure the transaction is rolled back and the exception is thrown again.
 */
#include "db/CampaignSettings.h"

#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbSettings.h"

namespace {

constexpr const char* kSelect =
    "SELECT gc_attr_name, gc_attr_value FROM GlobalConfig WHERE gc_attr_name IN ($1, $2, $3)";
constexpr const char* kDelete = "DELETE FROM GlobalConfig WHERE gc_attr_name = $1";

}  // namespace

namespace campaignsettings {

const char* NameOf(Value value) {
    switch (value) {
        case Value::UnsubscribeUrl:
            return "UnsubscribeUrl";
        case Value::UnsubscribeMailto:
            return "UnsubscribeMailto";
        case Value::FeedbackId:
            return "FeedbackId";
    }
    // Reached only for a Value that has no case above; its key then starts with '_'.
    return "";
}

std::string KeyOf(Value value, int cno) { return NameOf(value) + ("_" + std::to_string(cno)); }

campaign::HeaderSettings Read(CDbAccess& access, int cno) {
    CDbConnection& db = access.Connection();
    const std::string url = KeyOf(Value::UnsubscribeUrl, cno);
    const std::string mailto = KeyOf(Value::UnsubscribeMailto, cno);
    const std::string feedback = KeyOf(Value::FeedbackId, cno);
    campaign::HeaderSettings settings;
    for (const auto& row : db.Execute(kSelect, {url, mailto, feedback}).rows) {
        // Rows without a name are skipped, and a NULL value reads as empty, which the header
        // treats as not set.
        if (row.size() < 2 || !row[0]) continue;
        const std::string value = row[1].value_or("");
        if (*row[0] == url)
            settings.unsubscribeUrl = value;
        else if (*row[0] == mailto)
            settings.unsubscribeMailto = value;
        else if (*row[0] == feedback)
            settings.feedbackId = value;
    }
    return settings;
}

void Write(CDbAccess& access, int cno, const std::vector<Change>& changes) {
    CDbConnection& db = access.Connection();
    db.Begin();
    try {
        for (const auto& [value, text] : changes) {
            // An optional that holds a value replaces the row, even when the value is an empty
            // string; only nullopt deletes the row.
            if (text)
                WriteSetting(db, SettingTable::Global, KeyOf(value, cno), *text,
                             SettingWrite::Replace);
            else
                db.Execute(kDelete, {KeyOf(value, cno)});
        }
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
}

}  // namespace campaignsettings
