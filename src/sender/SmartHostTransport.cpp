/*
 * Adapts one kept SMTP connection to IDeliveryTransport. Deliver sends a message as one
 * transaction per recipient and turns each DeliveryReport into a RecipientResult tagged with the
 * connection's label. SmartHostTransports returns a factory that makes such transports from one
 * copy of the settings, with the TLS context made once and shared by all of them.
 */
#include "sender/SmartHostTransport.h"

#include <atomic>

namespace {

// Maps the client's outcome to the queue's; TryLater leaves the switch, and the final return also
// answers any other value.
RecipientResult::Outcome OutcomeOf(smtpclient::Outcome outcome) {
    switch (outcome) {
        case smtpclient::Outcome::Delivered:
            return RecipientResult::Outcome::Delivered;
        case smtpclient::Outcome::Failed:
            return RecipientResult::Outcome::Failed;
        case smtpclient::Outcome::TryLater:
            break;
    }
    return RecipientResult::Outcome::TryLater;
}

// The kept connections of one sender process are numbered in the order they are made, so
// that its log lines tell which connection carried each message.
std::string NextConnectionLabel() {
    // Atomic so that transports made on different threads still get distinct labels: the first is
    // "C1", the next "C2".
    static std::atomic<unsigned long> s_next{0};
    return "C" + std::to_string(++s_next);
}

}  // namespace

CSmartHostTransport::CSmartHostTransport(SmtpClientSettings settings)
    : m_connection(std::move(settings)), m_label(NextConnectionLabel()) {}

std::vector<RecipientResult> CSmartHostTransport::Deliver(const OutgoingMessage& message) {
    std::vector<RecipientResult> results;
    results.reserve(message.recipients.size());
    for (const std::string& to : message.recipients) {
        // The connection opens or reopens itself as needed, so a session broken on one recipient
        // is started again for the next.
        DeliveryReport report = m_connection.Deliver(message.from, to, message.content);
        results.push_back(RecipientResult{OutcomeOf(report.outcome), report.code,
                                          std::move(report.text), std::move(report.replyClass),
                                          m_label});
    }
    return results;
}

void CSmartHostTransport::Close() { m_connection.Close(); }

DeliveryTransportFactory SmartHostTransports(const SmtpClientSettings& settings) {
    // The lambda captures a copy, so the factory outlives settings. A tlsContext already set is
    // kept; otherwise one is made here, once, from caFile, rather than once per transport.
    SmtpClientSettings shared = settings;
    if (!shared.tlsContext) shared.tlsContext = MakeClientTlsContext(shared.caFile);
    return [shared]() -> std::unique_ptr<IDeliveryTransport> {
        return std::make_unique<CSmartHostTransport>(shared);
    };
}
