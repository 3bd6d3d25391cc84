/*
 * Stores each recipient's copy of a message as one file in a local Maildir. Deliver first makes
 * tmp/, new/ and cur/ and opens the durable folder when it is still closed. DeliverTo then rejects
 * envelope addresses that could break a header, puts the envelope headers in front of the message
 * bytes and adds the file under a unique name. Transports made by one factory share one
 * CDurableFolder.
 */
#include "sender/OutboxTransport.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/Guid.h"
#include "platform/Paths.h"

namespace {

// An address written into a header must not be able to start a header of its own.
bool FitsInHeader(const std::string& address) {
    // The search set is built with an explicit length of 3, so the NUL is part of it; a plain
    // literal would end at the NUL.
    return address.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Maildir's unique name: the time, then a GUID in place of host and process, which makes it
// unique across the delivery threads and the senders of all campaigns.
std::string UniqueName() {
    // The name is "<seconds>.<guid>.kova", with the GUID's surrounding braces cut off by the
    // substr below.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::string guid = platform::NewBracedGuid();
    guid = guid.substr(1, guid.size() - 2);
    return std::to_string(seconds) + "." + guid + ".kova";
}

// replyClass and label keep their defaults, so the classifier decides the class later.
RecipientResult Result(RecipientResult::Outcome outcome, int code, std::string text) {
    RecipientResult result;
    result.outcome = outcome;
    result.code = code;
    result.text = std::move(text);
    return result;
}

}  // namespace

COutboxTransport::COutboxTransport(std::string folder,
                                   std::shared_ptr<platform::CDurableFolder> newFolder)
    : m_folder(std::move(folder)),
      m_new(newFolder ? std::move(newFolder) : std::make_shared<platform::CDurableFolder>()) {}

std::string COutboxTransport::EnvelopeHeaders(const std::string& from,
                                              const std::string& recipient) {
    return "Return-Path: <" + from + ">\r\nDelivered-To: " + recipient + "\r\n";
}

std::vector<RecipientResult> COutboxTransport::Deliver(const OutgoingMessage& message) {
    // The folder is opened only when it is closed and all three directories could be made; &&
    // stops at the first directory that fails. If it stays closed, every recipient gets a 451 and
    // the next Deliver tries again.
    if (!m_new->IsOpen() && platform::MakeDirectories(m_folder + "/tmp") &&
        platform::MakeDirectories(m_folder + "/new") &&
        platform::MakeDirectories(m_folder + "/cur"))
        m_new->Open(m_folder + "/new", m_folder + "/tmp");
    std::vector<RecipientResult> results;
    for (const std::string& recipient : message.recipients) {
        if (!m_new->IsOpen()) {
            results.push_back(Result(RecipientResult::Outcome::TryLater, 451,
                                     "451 4.3.0 cannot make the outbox folder " + m_folder));
            continue;
        }
        results.push_back(DeliverTo(message, recipient));
    }
    return results;
}

RecipientResult COutboxTransport::DeliverTo(const OutgoingMessage& message,
                                            const std::string& recipient) {
    // Both addresses are checked before any file is written, and a line break in either one is a
    // permanent 553.
    if (!FitsInHeader(message.from) || !FitsInHeader(recipient))
        return Result(RecipientResult::Outcome::Failed, 553,
                      "553 5.1.3 an envelope address holds a line break");
    const std::string name = UniqueName();
    const std::string envelope = EnvelopeHeaders(message.from, recipient);
    // AddFile gets the envelope and the content as separate pieces, with mode 0640. A nonzero
    // return is an errno-style code for strerror and makes the result a 451 try-later.
    if (int error = m_new->AddFile(name, {envelope, message.content}, 0640); error != 0)
        return Result(RecipientResult::Outcome::TryLater, 451,
                      std::string("451 4.3.0 cannot write to the outbox: ") + std::strerror(error));
    return Result(RecipientResult::Outcome::Delivered, 250, "250 2.0.0 in the outbox as " + name);
}

DeliveryTransportFactory OutboxTransports(const std::string& folder) {
    // The folder object is made once here and captured, so every transport from this factory
    // shares it.
    auto newFolder = std::make_shared<platform::CDurableFolder>();
    return [folder, newFolder] { return std::make_unique<COutboxTransport>(folder, newFolder); };
}
