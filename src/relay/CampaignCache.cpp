#include "relay/CampaignCache.h"

#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "metrics/ServiceHealth.h"

CCampaignCache::Lookup CCampaignCache::Find(CDbAccess& db, const std::string& campaignId,
                                            int& campaignNo, int& campaignType) {
    // One lookup at a time: the first session asking for a campaign fills the cache for all.
    std::lock_guard<std::mutex> lock(m_lock);
    if (auto it = m_campaigns.find(campaignId); it != m_campaigns.end()) {
        campaignNo = it->second.first;
        campaignType = it->second.second;
        return Lookup::kFound;
    }
    // An identifier that is no UUID names no campaign; the database is not asked.
    if (campaignId.empty()) return Lookup::kAbsent;
    int cno = -1, ctype = 0;
    try {
        db.Open();
        db.GetCampaignNo(campaignId, cno, ctype);
        db.Close();
    } catch (const CDbError& error) {
        m_logs.SysErr().LogComError("CMailRelayQueue::GetCampaingInfo", error);
        if (m_health) m_health->RecordStoreFailed();
        try {
            db.Close();
        } catch (const CDbError&) {
        }
        return Lookup::kFailed;
    }
    // Only -1 (all bits set) means "no such campaign"; number 0 is the fixed campaign of
    // mail without a campaign header, found like any relay campaign.
    if (cno == -1) return Lookup::kAbsent;
    m_campaigns.emplace(campaignId, std::make_pair(cno, ctype));
    campaignNo = cno;
    campaignType = ctype;
    return Lookup::kFound;
}

void CCampaignCache::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_campaigns.clear();
}
