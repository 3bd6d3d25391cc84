#pragma once
#include <string>
#include <vector>

#include "sender/DeliveryTransport.h"
#include "smtpclient/SmtpClientConnection.h"
#include "smtpclient/SmtpClientSettings.h"

// Delivery to one smart host over one kept SMTP session, which relays the mail on.
class CSmartHostTransport : public IDeliveryTransport {
public:
    explicit CSmartHostTransport(SmtpClientSettings settings);

    // One mail transaction per recipient: each queue row has a reply of its own.
    std::vector<RecipientResult> Deliver(const OutgoingMessage& message) override;
    void Close() override;

private:
    CSmtpClientConnection m_connection;
    std::string m_label;
};

// Transports to the smart host these settings name, one session each.
DeliveryTransportFactory SmartHostTransports(const SmtpClientSettings& settings);
