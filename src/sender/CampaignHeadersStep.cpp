/*
 * Adds a campaign's stored header fields to outgoing messages. Prepare reads and validates the
 * campaign's header settings and keeps them, together with the campaign id, which is only looked
 * up when the settings are not empty. Apply then composes the fields for each queue row and puts
 * them in place of any same-named fields already in the message. Prepare must run before Apply for
 * the campaign's rows.
 */
#include "sender/CampaignHeadersStep.h"

#include <array>
#include <string_view>

#include "db/CampaignSettings.h"
#include "db/DbAccess.h"
#include "sender/HeaderFields.h"

namespace {

// Names of the fields Apply replaces, one set for each combination of settings present.
constexpr std::array<std::string_view, 2> kUnsubscribeFields = {"List-Unsubscribe",
                                                                "List-Unsubscribe-Post"};
constexpr std::array<std::string_view, 3> kAllFields = {"List-Unsubscribe", "List-Unsubscribe-Post",
                                                        "Feedback-ID"};
constexpr std::array<std::string_view, 1> kFeedbackFields = {"Feedback-ID"};

}  // namespace

bool CCampaignHeadersStep::Prepare(CDbAccess& db, int campaignNo, std::string& error) {
    campaign::HeaderSettings settings = campaignsettings::Read(db, campaignNo);
    if (const std::string refused = campaign::HeaderSettingsError(settings); !refused.empty()) {
        error =
            "its stored header values are refused (kova-admin campaign-headers shows "
            "them): " +
            refused;
        return false;
    }
    std::string campaignId = settings.Empty() ? std::string() : db.CampaignGetId(campaignNo);
    SetSettings(std::move(settings), std::move(campaignId));
    return true;
}

bool CCampaignHeadersStep::Apply(const DueQueueRow& row, OutgoingMessage& message,
                                 std::string& error) {
    // Empty settings leave the message untouched and count as success.
    if (m_settings.Empty()) return true;
    const campaign::MessageValues values{
        row.msgId, message.recipients.empty() ? row.toAddr : message.recipients.front(),
        m_campaignId};
    // The composed fields use the message's own line ending so they match the existing header.
    const std::string_view eol = headerfields::LineEndOf(message.content);
    std::string fields;
    if (!campaign::ComposeHeaderFields(m_settings, values, eol, fields, error)) return false;
    const bool url = !m_settings.unsubscribeUrl.empty();
    const bool feedback = !m_settings.feedbackId.empty();
    // A URL and a feedback id replace all three fields; a URL alone replaces the two unsubscribe
    // fields; otherwise only Feedback-ID is replaced.
    const std::span<const std::string_view> replaced =
        url && feedback ? std::span<const std::string_view>(kAllFields)
        : url           ? std::span<const std::string_view>(kUnsubscribeFields)
                        : std::span<const std::string_view>(kFeedbackFields);
    message.content = headerfields::ReplaceFields(message.content, replaced, fields);
    return true;
}
