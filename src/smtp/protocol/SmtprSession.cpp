#include "smtp/protocol/SmtprSession.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "smtp/auth/AuthPasswd.h"
#include "smtp/auth/ServerAuth.h"

CSmtprSession::CSmtprSession() : sessionId(NewSessionId()) {}

CSmtprSession::CSmtprSession(std::string id) : sessionId(std::move(id)) {}

CSmtprSession::~CSmtprSession() = default;

std::string CSmtprSession::NewSessionId() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The identifier only labels log lines; a weaker source is acceptable here.
        std::random_device rd;
        for (auto& byte : b) byte = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

void CSmtprSession::ClearEnvelope() {
    envelopeSender.clear();
    recipients.clear();
}

void CSmtprSession::EndMailTransaction() {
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
