#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/DurableFolder.h"
#include "sender/DeliveryTransport.h"

// Delivery into a local Maildir (the service's "Outbox" folder): one file per recipient, the
// envelope in a Return-Path and a Delivered-To header in front of the message's own bytes.
// A file appears in new/ whole, flushed to the disk, or not at all, before the recipient
// counts as delivered. Nothing leaves the machine: a newcomer opens the files, a test reads them.
class COutboxTransport : public IDeliveryTransport {
public:
    // folder is the Maildir; its tmp/, new/ and cur/ are made when missing. Transports of one
    // folder on several threads share newFolder, so its flushes serve them all.
    explicit COutboxTransport(std::string folder,
                              std::shared_ptr<platform::CDurableFolder> newFolder = nullptr);

    std::vector<RecipientResult> Deliver(const OutgoingMessage& message) override;
    void Close() override {}

    // What a recipient's file holds before the message as stored: the envelope.
    static std::string EnvelopeHeaders(const std::string& from, const std::string& recipient);

private:
    RecipientResult DeliverTo(const OutgoingMessage& message, const std::string& recipient);

    std::string m_folder;
    std::shared_ptr<platform::CDurableFolder> m_new;  // new/, with tmp/ as its staging folder
};

// Transports into the Maildir folder, one per delivery thread (files have unique names); they
// share the folder's flushes.
DeliveryTransportFactory OutboxTransports(const std::string& folder);
