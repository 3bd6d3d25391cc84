/*
 * Resets parts of one session's state at three protocol points: a finished mail transaction, a new
 * greeting and a completed TLS handshake. Each of these forgets a different amount.
 */
#include "smtp/protocol/SmtprSession.h"

#include "platform/Guid.h"

CSmtprSession::CSmtprSession(CSmtprContext& context)
    : sessionId(platform::NewBracedGuid()), m_context(context) {}

CSmtprSession::CSmtprSession(CSmtprContext& context, std::string id)
    : sessionId(std::move(id)), m_context(context) {}

CSmtprSession::~CSmtprSession() = default;

void CSmtprSession::ClearEnvelope() {
    envelopeSender.clear();
    recipients.clear();
    smtpUtf8 = false;
    eightBitMime = false;
}

void CSmtprSession::EndMailTransaction() {
    // Only the transaction flags go; the other flags, such as Greeted and Authorized, stay set.
    state &= ~(SmtprState::MailGiven | SmtprState::RcptGiven | SmtprState::DataTransfer);
    ClearEnvelope();
}

void CSmtprSession::ResetForGreeting() {
    state = 0;
    ClearEnvelope();
    DropMechanism();
    authUser.clear();
}

void CSmtprSession::DropMechanism() { mechanism.reset(); }

void CSmtprSession::DropAuthObjects() {
    mechanism.reset();
    passwordSource.reset();
}

void CSmtprSession::ResetAfterTlsHandshake() {
    // Connected rather than the 0 that ResetForGreeting sets.
    state = SmtprState::Connected;
    ClearEnvelope();
    DropAuthObjects();
    authUser.clear();
    authExchangeEnded = false;
    clientDomain.clear();
    tlsActive = true;
}
