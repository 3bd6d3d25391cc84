#include "ops/CampaignRemover.h"

#include <filesystem>
#include <system_error>

#include "campaign/CampaignId.h"
#include "config/AppConfig.h"
#include "db/DbAccess.h"
#include "platform/FileRemover.h"
#include "platform/Guid.h"
#include "platform/LocalTime.h"

namespace {

// The "so_flag" bit of a relay campaign that keeps its send log.
constexpr int kKeepSendLogFlag = 0x10;

void ReportInvalidId(const char* context, const std::string& cid) {
    std::string text =
        "campaign id is not a braced GUID, its files are left alone: " + cid.substr(0, 80);
    SysErrLog()->WriteText(context, text.c_str());
}

}  // namespace

CCampaignRemover::CCampaignRemover(std::function<double()> nowOleDate)
    : m_now(nowOleDate ? std::move(nowOleDate) : std::function<double()>(platform::NowOleDate)) {}

void CCampaignRemover::RemoveLogOfRelayCampaign(CDbAccess& db) {
    const std::string campaignFolder = CAppConfig::GetInstance()->GetCampaignFolder();
    int keepDays = kDefaultRelayKeepDays;
    std::vector<int> sendLogCampaigns;
    try {
        db.Open();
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
                if ((soFlag & kKeepSendLogFlag) == 0) sendLogCampaigns.push_back(cno);
                if (!platform::IsBracedGuid(cid)) {
                    ReportInvalidId("CCampaignRemover::RemoveLogOfRelayCampaign", cid);
                    continue;
                }
                CFileRemover().RemoveFiles(campaign::StoreFolder(campaignFolder, cid), "*.log", keepDays);
            }
            rows->Close();
        }
        db.Close();
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CCampaignRemover::RemoveLogOfRelayCampaign", e);
        db.Close();
        return;
    }
    for (int cno : sendLogCampaigns) RemoveSendLog(db, cno, keepDays);
}

void CCampaignRemover::RemoveSendLog(CDbAccess& db, int cno, int keepDays) {
    try {
        const double cutoff = m_now() - keepDays;
        db.Open();
        double first = db.SendLogGetFirstDate(cno);
        db.Close();
        if (first == 0) return;
        // Small slices keep every statement short; the cap bounds one pass, and an
        // older backlog is worked off over the following passes.
        double t = first;
        for (int n = 0; t < cutoff && n < kMaxSlices; ++n) {
            t += kSliceDays;
            db.Open(30, 600);
            db.SendLogDelete(cno, t);
            db.Close();
        }
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CCampaignRemover::RemoveSendLog", e);
        db.Close();
    }
}

void CCampaignRemover::RemoveCampaign(CDbAccess& db) {
    const std::string campaignFolder = CAppConfig::GetInstance()->GetCampaignFolder();
    std::vector<int> removed;
    try {
        db.Open();
        RecordsetPtr rows = db.CampaignDeleteSelectAll();
        if (rows) {
            for (; !rows->IsEOF(); rows->MoveNext()) {
                const std::string cid = rows->GetString("c_id");
                removed.push_back(rows->GetInt("c_no"));
                if (!platform::IsBracedGuid(cid)) {
                    ReportInvalidId("CCampaignRemover::RemoveCampaign", cid);
                    continue;
                }
                const std::string folder = campaign::StoreFolder(campaignFolder, cid);
                CFileRemover().RemoveFiles(folder, "*.*", 0);
                std::error_code ec;
                std::filesystem::remove(folder, ec);  // a folder not yet empty stays
            }
            rows->Close();
        }
        db.Close();
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CCampaignRemover::RemoveCampaign", e);
        db.Close();
        return;
    }
    // Files first, rows after: a folder that could not be emptied does not keep the
    // campaign's send-log table or its mark.
    for (int cno : removed) {
        DropSendLog(db, cno);
        DeleteCampaignDelete(db, cno);
    }
}

void CCampaignRemover::DropSendLog(CDbAccess& db, int cno) {
    try {
        db.Open(30, 300);
        db.DropSendLogTable(cno);
        db.Close();
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CCampaignRemover::DropSendLog", e);
        db.Close();
    }
}

void CCampaignRemover::DeleteCampaignDelete(CDbAccess& db, int cno) {
    try {
        db.Open();
        db.CampaignDeleteDelete(cno);
        db.Close();
    } catch (const CDbError& e) {
        SysErrLog()->LogComError("CCampaignRemover::DeleteCampaignDelete", e);
        db.Close();
    }
}
