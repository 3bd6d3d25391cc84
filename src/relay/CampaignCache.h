#pragma once
#include <map>
#include <mutex>
#include <string>
#include <utility>

class CDbAccess;
class CServiceHealth;
class CServiceLogs;

// Campaign number and type by campaign identifier, asked of the database once per campaign
// that exists. One object serves every session and the relay's passes; the relay queue
// owns it.
class CCampaignCache {
public:
    // health (optional): hears of look-ups that failed, for which a client hears 451.
    explicit CCampaignCache(CServiceLogs& logs, CServiceHealth* health = nullptr)
        : m_logs(logs), m_health(health) {}
    CCampaignCache(const CCampaignCache&) = delete;
    CCampaignCache& operator=(const CCampaignCache&) = delete;

    // What a lookup found: the campaign, none of that identifier, or nothing because the
    // database could not be asked (logged); only kAbsent says the campaign does not exist.
    enum class Lookup { kFound, kAbsent, kFailed };
    Lookup Find(CDbAccess& db, const std::string& campaignId, int& campaignNo, int& campaignType);
    // False when the campaign does not exist or the lookup failed (logged).
    bool GetCampaingInfo(CDbAccess& db, const std::string& campaignId, int& campaignNo,
                         int& campaignType) {
        return Find(db, campaignId, campaignNo, campaignType) == Lookup::kFound;
    }
    // Forgets every cached campaign: after campaigns were removed or settings changed, each
    // is asked of the database again, so a deleted campaign is refused.
    void Clear();

private:
    CServiceLogs& m_logs;
    CServiceHealth* m_health;
    std::mutex m_lock;
    std::map<std::string, std::pair<int, int>> m_campaigns;
};

// The campaign look-up of the message checks: the shared cache and the calling thread's
// database object. Without a database object no campaign can be found.
struct CCampaignLookup {
    CCampaignCache& cache;
    CDbAccess* db = nullptr;

    bool Find(const std::string& campaignId, int& campaignNo, int& campaignType) const {
        return db && cache.GetCampaingInfo(*db, campaignId, campaignNo, campaignType);
    }
};
