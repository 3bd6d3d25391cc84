/*
 * Drives one SMTP session through CSmtpClientStream. Open connects, then runs greeting, Hello,
 * StartTls and Login in that order; each step drops the session and fills a DeliveryReport when it
 * fails. Deliver reuses an open session for each message and opens one first when m_open is false.
 * The capabilities learned by Hello decide TLS, the login mechanism, pipelining and the MAIL
 * parameters. A refusal at session level ends as TryLater, while a refused envelope or DATA is
 * judged from its reply code.
 */
#include "smtpclient/SmtpClientConnection.h"

#include "smtpclient/MessageNeeds.h"
#include "smtpclient/ReplyClass.h"

namespace {

TlsTrust TrustOf(const SmtpClientSettings& settings) {
    return TlsTrust{settings.verifyCertificate, settings.caFile, settings.tlsContext};
}

}  // namespace

CSmtpClientConnection::CSmtpClientConnection(SmtpClientSettings settings)
    : m_settings(std::move(settings)), m_stream(m_settings.timeoutSeconds, TrustOf(m_settings)) {}

CSmtpClientConnection::~CSmtpClientConnection() { Drop(); }

// Drop runs before the report is built, but LastError survives Close, so the stream's last error
// still reaches the text.
DeliveryReport CSmtpClientConnection::Broken(const std::string& what) {
    Drop();
    return DeliveryReport{smtpclient::Outcome::TryLater, 0, what + ": " + m_stream.LastError(),
                          replyclass::kConnection};
}

DeliveryReport CSmtpClientConnection::Report(const smtpclient::Reply& reply) {
    return DeliveryReport{smtpclient::Judge(reply), reply.code, reply.Summary(), {}};
}

void CSmtpClientConnection::Drop() {
    m_stream.Close();
    m_open = false;
}

bool CSmtpClientConnection::Open(DeliveryReport& failure) {
    Drop();
    switch (m_stream.Connect(m_settings.host, m_settings.port)) {
        case CSmtpClientStream::ConnectResult::NotResolved:
            failure =
                DeliveryReport{smtpclient::Outcome::TryLater, 0,
                               "cannot resolve " + m_settings.host + ": " + m_stream.LastError(),
                               replyclass::kDns};
            Drop();
            return false;
        case CSmtpClientStream::ConnectResult::NotConnected:
            failure = Broken("cannot connect to " + m_settings.host + ":" + m_settings.port);
            return false;
        case CSmtpClientStream::ConnectResult::Connected:
            break;
    }
    smtpclient::Reply greeting;
    if (!m_stream.ReadReply(greeting)) {
        failure = Broken("no greeting");
        return false;
    }
    if (greeting.code != 220) {
        failure = Report(greeting);
        // A host that refuses the session refuses no single message for good.
        failure.outcome = smtpclient::Outcome::TryLater;
        Drop();
        return false;
    }
    // The short-circuit order matters: TLS starts only after EHLO has announced STARTTLS, and
    // login waits until TLS is settled. Each step drops the session itself on failure, so nothing
    // is cleaned up here.
    if (!Hello(failure) || !StartTls(failure) || !Login(failure)) return false;
    m_open = true;
    return true;
}

bool CSmtpClientConnection::Hello(DeliveryReport& failure) {
    smtpclient::Reply reply;
    if (!m_stream.Command("EHLO " + m_settings.heloName + "\r\n", reply)) {
        failure = Broken("EHLO");
        return false;
    }
    // A 250 to EHLO replaces the capabilities. Anything else falls back to HELO, which announces
    // none, so m_caps is cleared and pipelining, TLS and AUTH stay off.
    if (reply.code == 250) {
        m_caps = smtpclient::ParseEhlo(reply);
        return true;
    }
    m_caps = smtpclient::Capabilities();
    if (!m_stream.Command("HELO " + m_settings.heloName + "\r\n", reply)) {
        failure = Broken("HELO");
        return false;
    }
    if (reply.code == 250) return true;
    failure = Report(reply);
    failure.outcome = smtpclient::Outcome::TryLater;
    Drop();
    return false;
}

bool CSmtpClientConnection::StartTls(DeliveryReport& failure) {
    using Tls = SmtpClientSettings::Tls;
    // Off never upgrades, and WhenOffered upgrades only if STARTTLS was announced; Required fails
    // below when it was not announced.
    if (m_settings.tls == Tls::Off || (!m_caps.startTls && m_settings.tls == Tls::WhenOffered))
        return true;
    if (!m_caps.startTls) {
        failure = DeliveryReport{smtpclient::Outcome::TryLater, 0, "the host offers no STARTTLS",
                                 replyclass::kTls};
        Drop();
        return false;
    }
    smtpclient::Reply reply;
    if (!m_stream.Command("STARTTLS\r\n", reply)) {
        failure = Broken("STARTTLS");
        return false;
    }
    // Bytes already buffered after the 220 arrived in the clear. Read after the handshake, they
    // would pass as replies from inside TLS, so the session is given up.
    if (reply.code != 220 || m_stream.HasPendingReplyBytes()) {
        failure = Report(reply);
        failure.outcome = smtpclient::Outcome::TryLater;
        Drop();
        return false;
    }
    const std::string& name = m_settings.tlsName.empty() ? m_settings.host : m_settings.tlsName;
    if (!m_stream.StartTls(name)) {
        failure = Broken("TLS handshake with " + name);
        failure.replyClass = replyclass::kTls;
        return false;
    }
    // What the host said before TLS is forgotten; it is asked again.
    return Hello(failure);
}

bool CSmtpClientConnection::Login(DeliveryReport& failure) {
    if (m_settings.user.empty()) return true;
    auto refuse = [&](const std::string& why) {
        failure = DeliveryReport{smtpclient::Outcome::TryLater, 0, why, {}};
        Drop();
        return false;
    };
    // This is checked before any AUTH command, so the credentials never cross a plain connection
    // unless allowAuthWithoutTls is set.
    if (!m_stream.TlsActive() && !m_settings.allowAuthWithoutTls)
        return refuse("the login is not sent without TLS");
    smtpclient::Reply reply;
    if (m_caps.authPlain) {
        if (!m_stream.Command(smtpclient::AuthPlainCommand(m_settings.user, m_settings.password),
                              reply)) {
            failure = Broken("AUTH");
            return false;
        }
    } else if (m_caps.authLogin) {
        const std::string steps[] = {"AUTH LOGIN\r\n", smtpclient::Base64Line(m_settings.user),
                                     smtpclient::Base64Line(m_settings.password)};
        for (const std::string& step : steps) {
            if (!m_stream.Command(step, reply)) {
                failure = Broken("AUTH");
                return false;
            }
            // AUTH LOGIN goes on only while the host keeps prompting with 334. A refusal stops the
            // steps and leaves that reply for the check below. Example: 334, then 334, then 235
            // after the password.
            if (reply.code != 334) break;
        }
    } else {
        return refuse("the host offers neither AUTH PLAIN nor AUTH LOGIN");
    }
    // 235 is the answer for a login; some hosts say 250.
    if (reply.code >= 200 && reply.code < 300) return true;
    failure = Report(reply);
    failure.outcome = smtpclient::Outcome::TryLater;
    Drop();
    return false;
}

// The report comes from the refusing reply. RSET then clears the transaction so the session can
// serve the next message; a code-0 reply, or an RSET that fails or gets no 250, drops the session
// instead.
DeliveryReport CSmtpClientConnection::Refused(const smtpclient::Reply& reply) {
    DeliveryReport report = Report(reply);
    smtpclient::Reply reset;
    if (reply.code == 0 || !m_stream.Command("RSET\r\n", reset) || reset.code != 250) Drop();
    return report;
}

DeliveryReport CSmtpClientConnection::Deliver(const std::string& from, const std::string& to,
                                              const std::string& message) {
    // An empty from passes as the null reverse-path "<>", while an empty recipient is refused.
    // Both fail for good without touching the network.
    if (!smtpclient::IsSafeAddress(from) || !smtpclient::IsSafeAddress(to) || to.empty())
        return DeliveryReport{
            smtpclient::Outcome::Failed, 0, "the envelope address is not valid", {}};
    if (!m_open) {
        DeliveryReport failure;
        if (!Open(failure)) return failure;
    }
    // Asked after the session is open: what the host offers decides.
    const smtpclient::MailPlan plan = smtpclient::PlanMail(
        smtpclient::NeedsOf(from, to, message), m_caps, smtpclient::ContentSize(message));
    // A refusal from the plan, such as SMTPUTF8 needed but not offered, ends as Failed with the
    // plan's code and text, and the session stays open.
    if (plan.Refused())
        return DeliveryReport{smtpclient::Outcome::Failed, plan.refusalCode, plan.refusal, {}};
    const std::string envelope[] = {smtpclient::MailCommand(from, plan.parameters),
                                    smtpclient::RcptCommand(to), "DATA\r\n"};
    smtpclient::Reply replies[3];
    // When pipelined, all three commands go out in one write and all three replies are read, even
    // after an early refusal. Otherwise each command waits for its reply, and the rest are skipped
    // after a non-positive one, leaving their Reply default.
    if (m_caps.pipelining) {
        if (!m_stream.Write(envelope[0] + envelope[1] + envelope[2])) return Broken("MAIL");
        for (smtpclient::Reply& reply : replies)
            if (!m_stream.ReadReply(reply)) return Broken("MAIL");
    } else {
        for (int i = 0; i < 3; ++i) {
            if (!m_stream.Command(envelope[i], replies[i])) return Broken("MAIL");
            if (!replies[i].Positive()) break;
        }
    }
    // MAIL is checked before RCPT, so the first refused command is the one reported.
    for (int i = 0; i < 2; ++i) {
        if (replies[i].Positive()) continue;
        // The DATA of a pipelined envelope that failed must not open a message.
        if (replies[2].code == 354) return Broken("the host took DATA after a refused envelope");
        return Refused(replies[i]);
    }
    // Once 354 arrives, the content with its end mark is sent as one command, and its reply
    // decides the outcome.
    if (replies[2].code != 354) return Refused(replies[2]);
    smtpclient::Reply final;
    if (!m_stream.Command(smtpclient::DataContent(message), final)) return Broken("end of data");
    DeliveryReport report = Report(final);
    if (final.code == 0) Drop();
    return report;
}

void CSmtpClientConnection::Close() {
    if (m_open) {
        smtpclient::Reply reply;
        m_stream.Command("QUIT\r\n", reply);
    }
    Drop();
}
