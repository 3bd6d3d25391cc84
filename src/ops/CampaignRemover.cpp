/*
 * Deletes campaign data on disk and in the database. RemoveLogOfRelayCampaign reads the retention
 * days and the type 2 campaigns in one RunDbWork unit and deletes their old *.log files. It then
 * trims send-log rows in time slices for each campaign without kKeepSendLogFlag. RemoveCampaign
 * empties and removes the folders of campaigns marked deleted, then drops each send-log table and
 * the mark. An id that is not a braced GUID is reported and its files are left alone.
 */
#include "ops/CampaignRemover.h"

#include <filesystem>
#include <system_error>

#include "campaign/CampaignId.h"
#include "config/IntText.h"
#include "db/DbAccess.h"
#include "log/DbWork.h"
#include "platform/FileRemover.h"
#include "platform/Guid.h"
#include "platform/LocalTime.h"

namespace {

// The "so_flag" bit of a relay campaign that keeps its send log.
constexpr int kKeepSendLogFlag = 0x10;

// The id is cut to 80 characters in the log text.
void ReportInvalidId(CLogFile& sysErr, const char* context, const std::string& cid) {
    std::string text =
        "campaign id is not a braced GUID, its files are left alone: " + cid.substr(0, 80);
    sysErr.WriteText(context, text.c_str());
}

}  // namespace

// An empty clock falls back to platform::NowOleDate.
CCampaignRemover::CCampaignRemover(CLogFile& sysErr, std::string campaignFolder,
                                   std::function<double()> nowOleDate)
    : m_sysErr(sysErr),
      m_campaignFolder(std::move(campaignFolder)),
      m_now(nowOleDate ? std::move(nowOleDate) : std::function<double()>(platform::NowOleDate)) {}

void CCampaignRemover::RemoveLogOfRelayCampaign(CDbAccess& db) {
    const std::string& campaignFolder = m_campaignFolder;
    int keepDays = kDefaultRelayKeepDays;
    std::vector<int> sendLogCampaigns;
    const bool read = RunDbWork(db, m_sysErr, "CCampaignRemover::RemoveLogOfRelayCampaign", [&] {
        std::string value;
        // A text that is not a number means 0 days.
        if (db.GetGlobalConfig("RelayCampaignKeepLogDay", value))
            keepDays = ParseIntLikeWtoi(value);
        RecordsetPtr rows = db.CampaignSelectByType(2);
        if (rows) {
            for (; !rows->IsEOF(); rows->MoveNext()) {
                const std::string cid = rows->GetString("c_id");
                const int cno = rows->GetInt("c_no");
                const int soFlag = rows->GetInt("so_flag");
                // This is collected before the id check, so a campaign with a bad id still has its
                // send-log rows trimmed by number.
                if ((soFlag & kKeepSendLogFlag) == 0) sendLogCampaigns.push_back(cno);
                if (!platform::IsBracedGuid(cid)) {
                    ReportInvalidId(m_sysErr, "CCampaignRemover::RemoveLogOfRelayCampaign", cid);
                    continue;
                }
                CFileRemover().RemoveFiles(campaign::StoreFolder(campaignFolder, cid), "*.log", keepDays);
            }
            rows->Close();
        }
    });
    // If the read failed, no send log is trimmed in this call.
    if (!read) return;
    for (int cno : sendLogCampaigns) RemoveSendLog(db, cno, keepDays);
}

void CCampaignRemover::RemoveSendLog(CDbAccess& db, int cno, int keepDays) {
    try {
        // OLE dates count days, so subtracting keepDays gives the cutoff date. A first date of 0
        // ends the call without deleting anything.
        const double cutoff = m_now() - keepDays;
        db.Open();
        double first = db.SendLogGetFirstDate(cno);
        db.Close();
        if (first == 0) return;
        // Small slices keep every statement short; the cap bounds one pass, and an
        // older backlog is worked off over the following passes.
        double t = first;
        // Each step moves t one slice forward from the oldest date and deletes up to t. With the
        // oldest row two days before the cutoff, one call covers 144 slices, one day, and the next
        // call starts from the new oldest date.
        for (int n = 0; t < cutoff && n < kMaxSlices; ++n) {
            t += kSliceDays;
            db.Open(30, 600);
            db.SendLogDelete(cno, t);
            db.Close();
        }
    } catch (const CDbError& e) {
        m_sysErr.LogComError("CCampaignRemover::RemoveSendLog", e);
        // Closing here leaves the connection closed, ready for the next campaign's Open.
        db.Close();
    }
}

void CCampaignRemover::RemoveCampaign(CDbAccess& db) {
    const std::string& campaignFolder = m_campaignFolder;
    std::vector<int> removed;
    const bool read = RunDbWork(db, m_sysErr, "CCampaignRemover::RemoveCampaign", [&] {
        RecordsetPtr rows = db.CampaignDeleteSelectAll();
        if (rows) {
            for (; !rows->IsEOF(); rows->MoveNext()) {
                const std::string cid = rows->GetString("c_id");
                // This is kept before the id check, so a campaign with a bad id still loses its
                // table and its mark while its files remain.
                removed.push_back(rows->GetInt("c_no"));
                if (!platform::IsBracedGuid(cid)) {
                    ReportInvalidId(m_sysErr, "CCampaignRemover::RemoveCampaign", cid);
                    continue;
                }
                const std::string folder = campaign::StoreFolder(campaignFolder, cid);
                // An age of 0 days removes every file in the folder.
                CFileRemover().RemoveFiles(folder, "*.*", 0);
                std::error_code ec;
                std::filesystem::remove(folder, ec);  // a folder not yet empty stays
            }
            rows->Close();
        }
    });
    if (!read) return;
    // Files first, rows after: a folder that could not be emptied does not keep the
    // campaign's send-log table or its mark.
    for (int cno : removed) {
        DropSendLog(db, cno);
        DeleteCampaignDelete(db, cno);
    }
}

// A failure is only logged, and the caller still deletes the campaign's mark afterwards.
void CCampaignRemover::DropSendLog(CDbAccess& db, int cno) {
    try {
        CDbOpenScope open(db, 30, 300);
        db.DropSendLogTable(cno);
    } catch (const CDbError& e) {
        m_sysErr.LogComError("CCampaignRemover::DropSendLog", e);
    }
}

void CCampaignRemover::DeleteCampaignDelete(CDbAccess& db, int cno) {
    RunDbWork(db, m_sysErr, "CCampaignRemover::DeleteCampaignDelete",
              [&] { db.CampaignDeleteDelete(cno); });
}
