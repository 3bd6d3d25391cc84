#pragma once
#include <string>
#include <vector>

#include "sender/DeliveryTransport.h"

// Delivery into a local Maildir (the service's "Outbox" folder): one file per recipient, the
// envelope in a Return-Path and a Delivered-To header in front of the message's own bytes.
// A file appears in new/ whole, flushed to the disk, or not at all, before the recipient
// counts as delivered. Nothing leaves the machine: a newcomer opens the files, a test reads them.
class COutboxTransport : public IDeliveryTransport {
public:
    // folder is the Maildir; its tmp/, new/ and cur/ are made when missing.
    explicit COutboxTransport(std::string folder);

    std::vector<RecipientResult> Deliver(const OutgoingMessage& message) override;
    void Close() override {}

    // The file's bytes for one recipient: the envelope headers, then the message as stored.
    static std::string FileContent(const std::string& from, const std::string& recipient,
                                   const std::string& content);

private:
    RecipientResult DeliverTo(const OutgoingMessage& message, const std::string& recipient);

    std::string m_folder;
    bool m_ready = false;
};

// Transports into the Maildir folder, one per delivery thread (files have unique names).
DeliveryTransportFactory OutboxTransports(const std::string& folder);
