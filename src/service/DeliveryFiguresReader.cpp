#include "service/DeliveryFiguresReader.h"

#include "campaign/CampaignId.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "db/DbError.h"
#include "db/DeliveryFigures.h"
#include "platform/LocalTime.h"

namespace {

constexpr int kRelayCampaignType = 2;

std::string TypeLabel(int type) {
    return type == kRelayCampaignType ? std::string("relay") : std::to_string(type);
}

// The identifier in the letter case every log writes it in; a row without a campaign, or
// with an identifier that is no GUID, by its number.
std::string CampaignLabel(const dbops::CampaignQueueFigures& q) {
    const std::string canonical = campaign::StoreFolderName(q.campaignId);
    return canonical.empty() ? "cno " + std::to_string(q.cno) : canonical;
}

}  // namespace

bool ReadDeliverySnapshot(const CServiceSettings& settings, DeliverySnapshot& snapshot) {
    CDbAccess db(settings.Database());
    const double now = platform::NowOleDate();
    dbops::DeliveryFigures figures;
    try {
        db.Open();
        figures = dbops::ReadDeliveryFigures(db, now);
        db.Close();
    } catch (const CDbError&) {
        // The page says so (kova_delivery_figures_up 0); the database errors of the service's
        // own work are logged where they happen.
        db.Close();
        return false;
    }
    snapshot = DeliverySnapshot{};
    for (const auto& c : figures.classes)
        snapshot.classes.push_back({TypeLabel(c.campaignType),
                                    c.replyClass.empty() ? "unclassified" : c.replyClass,
                                    c.delivered, c.failed, c.deferred});
    for (const auto& q : figures.queue) {
        const double age = q.oldestDue > 0 ? (now - q.oldestDue) * 86400.0 : 0.0;
        snapshot.campaigns.push_back({CampaignLabel(q), q.rows, q.dueRows, age > 0 ? age : 0.0});
    }
    return true;
}

std::shared_ptr<CDeliveryMetrics> MakeDeliveryMetrics(const CServiceSettings& settings,
                                                      std::chrono::seconds maxAge) {
    return std::make_shared<CDeliveryMetrics>(
        [&settings](DeliverySnapshot& snapshot) {
            return ReadDeliverySnapshot(settings, snapshot);
        },
        maxAge);
}
