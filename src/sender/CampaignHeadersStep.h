#pragma once
#include <string>

#include "campaign/CampaignHeaders.h"
#include "sender/OutgoingStep.h"

// Puts the campaign's one-click unsubscribe and Feedback-ID headers (campaign/
// CampaignHeaders.h) at the top of each message, in place of any the message carries
// already, so that a signature made after it covers them. A campaign without such values
// sends its messages unchanged.
class CCampaignHeadersStep : public IOutgoingStep {
public:
    // Reads and checks the campaign's values: a stored value the checks refuse (the front
    // end writes them directly) stops the run before anything is sent.
    bool Prepare(CDbAccess& db, int campaignNo, std::string& error) override;
    bool Apply(const DueQueueRow& row, OutgoingMessage& message, std::string& error) override;

    // What Prepare read; for tests and callers that hold the values already.
    void SetSettings(campaign::HeaderSettings settings, std::string campaignId) {
        m_settings = std::move(settings);
        m_campaignId = std::move(campaignId);
    }

private:
    campaign::HeaderSettings m_settings;
    std::string m_campaignId;
};
