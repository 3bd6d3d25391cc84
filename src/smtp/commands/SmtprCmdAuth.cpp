// AUTH: starts an exchange with a mechanism and, while the exchange is in progress, takes
// every line of the client as its response.
#include "smtp/commands/SmtprCmdAuth.h"

#include <optional>
#include <string>
#include <string_view>

#include "smtp/auth/AuthBrake.h"
#include "smtp/auth/AuthPasswd.h"
#include "smtp/auth/ServerAuth.h"
#include "smtp/commands/CommandContext.h"
#include "smtp/protocol/SmtprReply.h"
#include "smtp/protocol/SmtprRequest.h"
#include "smtp/protocol/SmtprSession.h"

namespace SmtpCommand {

namespace {

// An AUTH argument of this many bytes or more, counting any initial response, is refused with 501
// before it is split into words.
constexpr size_t kArgumentBuffer = 256;
// The challenge buffers below are zero-filled at this size, so a mechanism that writes no
// challenge leaves an empty text for the 334 reply.
constexpr size_t kChallengeBuffer = 993;

// The first two words of text, separated by blanks and tabs.
void SplitWords(std::string_view text, std::optional<std::string>& w1,
                std::optional<std::string>& w2) {
    // pos is shared by both calls of next(), so the second call resumes after the first word: "
    // LOGIN  dXNlcg== x" gives w1 "LOGIN" and w2 "dXNlcg==", and the rest is ignored; a blank
    // argument leaves both empty.
    size_t pos = 0;
    auto next = [&]() -> std::optional<std::string> {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (pos >= text.size()) return std::nullopt;
        const size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
        return std::string(text.substr(start, pos - start));
    };
    w1 = next();
    w2 = next();
}

// A failed login counts against its client address: past the first few its answer is held
// back, longer each time, and a connection with too many is closed.
void ApplyBrake(CSmtprSession& session, CSmtprReply& reply) {
    // The failure is counted on the session even when no brake is configured, but only a brake can
    // close the connection.
    ++session.authFailures;
    CAuthBrake* brake = session.Context().authBrake;
    if (!brake) return;
    const CAuthBrake::Verdict verdict = brake->RecordFailure(session.peerAddress);
    // The delay is added to any delay already pending for the reply.
    session.replyDelay += verdict.delay;
    const int perConnection = brake->Settings().failuresPerConnection;
    // A limit of zero or less never closes; with a limit of 3, the third failure on this
    // connection closes it.
    const bool close = perConnection > 0 && session.authFailures >= perConnection;
    ActivityOf(session).Write(
        LogSource::kSession, LogCode::kAuthFailed,
        "%s,Failed login from %s(%d from this address, answer held %d ms%s).\r\n", session.Id(),
        session.peerAddress.c_str(), verdict.failures, static_cast<int>(verdict.delay.count()),
        close ? ", connection closed" : "");
    if (close) {
        // This replaces the 535 the caller has already set.
        reply.Set(421, "4.7.0 Too many failed logins, closing connection");
        session.RequestClose();
    }
}

// A failed or refused exchange: both objects go, the exchange is over; authorization
// from an earlier exchange stays.
void EndWithFailure(CSmtprSession& session) {
    session.DropAuthObjects();
    // Only AuthInProgress is cleared, so an Authorized bit from an earlier exchange survives.
    session.state &= ~SmtprState::AuthInProgress;
    session.authExchangeEnded = true;
    ActivityOf(session).Write(LogSource::kSession, LogCode::kAuthFailed,
                              "%s,Authentication exchange failed(%s).\r\n", session.Id(),
                              session.authUser.c_str());
}

// One response of the exchange in progress (r).
void StepExchange(CSmtprSession& session, const std::string& r, CSmtprReply& reply) {
    // A response of "*" cancels the exchange with 501. Nothing is counted against the brake and no
    // failure is logged.
    if (!r.empty() && r[0] == '*') {
        reply.Set(501, "Authentication exchange canceled");
        session.DropAuthObjects();
        session.state &= ~SmtprState::AuthInProgress;
        session.authExchangeEnded = true;
        return;
    }
    char challenge[kChallengeBuffer] = {};
    bool complete = false;
    // EndWithFailure runs before ApplyBrake, so a 421 from the brake replaces the 535.
    if (session.mechanism->Step(r.c_str(), challenge, sizeof challenge, complete) != 0) {
        reply.Set(535, "Authentication exchange failed");
        EndWithFailure(session);
        ApplyBrake(session, reply);
        return;
    }
    if (complete) {
        reply.Set(235, "Authentication successful");
        if (CAuthBrake* brake = session.Context().authBrake)
            brake->RecordSuccess(session.peerAddress);
        // AuthInProgress is swapped for Authorized and all other state bits are kept. The
        // mechanism object stays on the session.
        session.state = (session.state & ~SmtprState::AuthInProgress) | SmtprState::Authorized;
        session.authExchangeEnded = true;
        ActivityOf(session).Write(LogSource::kSession, LogCode::kInfo,
                                  "%s,Authentication successful(%s).\r\n", session.Id(),
                                  session.authUser.c_str());
        return;
    }
    // The exchange is not complete, so AuthInProgress stays set and the client's next line comes
    // back through StepExchange.
    reply.Set(334, challenge);
}

}  // namespace

void CSmtprCmdAuth::Execute(CSmtprSession& session, CSmtprRequest& request,
                            CSmtprReply& reply) const {
    const std::string& a = request.Argument();
    // The length is checked before the argument is split, whether or not an exchange is in
    // progress.
    if (a.size() >= kArgumentBuffer) {
        reply.Set(501);
        ActivityOf(session).Write(LogSource::kSession, LogCode::kAuthFailed, "%s,%s\r\n",
                                  session.Id(), "Not exist auth mechanism.");
        return;
    }
    std::optional<std::string> w1, w2;
    SplitWords(a, w1, w2);

    // There is no mechanism object either before any AUTH or after a failed or canceled exchange
    // dropped it. In both cases this line must start a new exchange.
    if (!session.mechanism) {
        if (!w1 || w1->empty()) {
            reply.Set(501);
            ActivityOf(session).Write(LogSource::kSession, LogCode::kAuthFailed, "%s,%s\r\n",
                                      session.Id(), "Not exist auth mechanism.");
            return;
        }
        // The TLS requirement is checked before any AUTH object is created, so a refused client
        // leaves nothing behind.
        if (session.AuthWaitsForTls()) {
            reply.Set(530, "Must issue a STARTTLS command first");
            ActivityOf(session).Write(LogSource::kSession, LogCode::kAuthFailed, "%s,%s\r\n",
                                      session.Id(), "AUTH refused before STARTTLS.");
            return;
        }
        const CServiceSettings& settings = session.Context().settings;
        // The password source is created once per session and reused by every later exchange.
        if (!session.passwordSource)
            session.passwordSource = std::make_unique<CAuthPasswd>(&session, settings);
        session.mechanism =
            ServerAuth::CreateServerAuth(*w1, session.passwordSource.get(),
                                         settings.Receiver()->Smtp().authType, settings.Greeting());
        // An unknown or disabled mechanism name gets 504. No brake failure is counted, and
        // mechanism stays null, so the next AUTH starts afresh.
        if (!session.mechanism) {
            reply.Set(504);
            ActivityOf(session).Write(LogSource::kSession, LogCode::kAuthFailed,
                                      "%s,Not exist auth mechanism:%s.\r\n", session.Id(),
                                      w1->c_str());
            return;
        }
        char challenge[kChallengeBuffer] = {};
        // A mechanism that cannot start ends the exchange without counting a failure against the
        // brake.
        if (session.mechanism->Start(challenge, sizeof challenge) != 0) {
            reply.Set(535, "Authentication exchange failed");
            EndWithFailure(session);
            return;
        }
        reply.Set(334, challenge);
        session.state |= SmtprState::AuthInProgress;
        // An initial response on the AUTH line is processed at once; its reply replaces
        // the first challenge.
        if (w2) StepExchange(session, *w2, reply);
        return;
    }

    // A mechanism exists but no exchange is in progress, which is the state a successful exchange
    // leaves. Dropping the objects lets a later AUTH start a new exchange, while Authorized stays.
    if (!(session.state & SmtprState::AuthInProgress)) {
        // An exchange has already completed on this session.
        reply.Set(503);
        EndWithFailure(session);
        return;
    }
    // A line of two words or more is answered with its second word. A single word, or a line that
    // is only blanks, is passed whole.
    StepExchange(session, w2 ? *w2 : a, reply);
}

}  // namespace SmtpCommand
