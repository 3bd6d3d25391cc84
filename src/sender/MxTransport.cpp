/*
 * Delivers each recipient of a message straight to the MX hosts of its domain. DeliverTo resolves
 * the route through the shared route cache and turns it into a destination and that destination's
 * policy limits. It then asks the shared shaper for a grant: a refusal (suspended or busy) becomes
 * a try-later result, a reused parked session goes directly to Send, and an Open grant lets
 * OpenSession try each host address through TryHost. Send waits for the start time the shaper
 * reserves, delivers, suspends the destination on a 421, and then parks or closes the session.
 * Sessions move by unique_ptr between this transport and the shaper held in MxShared.
 */
#include "sender/MxTransport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "log/LogFile.h"
#include "platform/LocalTime.h"
#include "smtpclient/ReplyClass.h"
#include "smtpclient/SmtpClientConnection.h"

namespace {

// The sender log's source, and the code of its lines about sessions to MX hosts.
constexpr int kSource = 5;
constexpr int kSessionLine = 5;

using Outcome = RecipientResult::Outcome;

std::string DomainOf(const std::string& address) {
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return std::string();
    std::string domain = address.substr(at + 1);
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    return domain;
}

// Verify asks the client to require TLS, and Off turns TLS off. May, and any value the switch does
// not list, uses STARTTLS only when the host offers it.
SmtpClientSettings::Tls ClientTls(MxTls tls) {
    switch (tls) {
        case MxTls::Off:
            return SmtpClientSettings::Tls::Off;
        case MxTls::Verify:
            return SmtpClientSettings::Tls::Required;
        case MxTls::May:
            break;
    }
    return SmtpClientSettings::Tls::WhenOffered;
}

// A route that leads nowhere, as the row's result.
RecipientResult RouteFailure(const std::string& domain, const smtpclient::MxRoute& route) {
    using Status = smtpclient::MxRoute::Status;
    // The route's own error text, in parentheses, is appended to every reply text below; when the
    // route has no error text, nothing is appended.
    const std::string why = route.error.empty() ? std::string() : " (" + route.error + ")";
    // A null MX, a missing domain and a domain with no address are permanent 5xx failures.
    // TryLater falls through to a 451 try-later result, and so does Found, although DeliverTo
    // never passes a Found route here.
    switch (route.status) {
        case Status::NullMx:
            return {Outcome::Failed, 556, "556 5.1.10 " + domain + " accepts no mail (null MX)",
                    replyclass::kDns};
        case Status::NoSuchDomain:
            return {Outcome::Failed, 550, "550 5.1.2 " + domain + ": no such domain" + why,
                    replyclass::kDns};
        case Status::NoAddress:
            return {Outcome::Failed, 550,
                    "550 5.1.2 " + domain + ": no mail host and no address" + why,
                    replyclass::kDns};
        case Status::TryLater:
        case Status::Found:
            break;
    }
    return {Outcome::TryLater, 451, "451 4.4.3 " + domain + ": DNS lookup failed" + why,
            replyclass::kDns};
}

// Any client outcome other than Delivered or Failed counts as TryLater.
RecipientResult::Outcome OutcomeOf(smtpclient::Outcome outcome) {
    switch (outcome) {
        case smtpclient::Outcome::Delivered:
            return Outcome::Delivered;
        case smtpclient::Outcome::Failed:
            return Outcome::Failed;
        case smtpclient::Outcome::TryLater:
            break;
    }
    return Outcome::TryLater;
}

}  // namespace

// One open session to an MX host, parked with the shaper between messages. Its label is
// numbered in the order sessions are opened by this sender process.
struct CMxTransport::Session : CParkedSession {
    // The label is "S" plus a counter shared by the whole process, so the first session opened is
    // S1 and the next is S2, whichever thread opens it.
    Session(SmtpClientSettings settings, std::string host, std::string address)
        : connection(std::move(settings)),
          host(std::move(host)),
          address(std::move(address)),
          label("S" + std::to_string(NextNumber())) {}
    // Closing in the destructor means that dropping the unique_ptr ends the SMTP session. Send
    // relies on this when it resets a session that is used up.
    ~Session() override { connection.Close(); }
    // The atomic pre-increment gives each session a distinct number, even when threads open
    // sessions at the same time, and the numbers start at 1.
    static unsigned long NextNumber() {
        static std::atomic<unsigned long> s_next{0};
        return ++s_next;
    }
    CSmtpClientConnection connection;
    std::string host, address;
    std::string label;
    // This counts the messages tried over this session, failures included, and Send compares it
    // with messagesPerConnection.
    int sent = 0;
};

// Host names are lower-cased and lose one trailing dot before sorting, so "MX2.Host.net." and
// "mx1.host.net", in any order, give "mx1.host.net,mx2.host.net". Domains served by the same hosts
// therefore share one destination. An implicit MX, or a route with no hosts, yields the domain
// itself.
std::string CMxTransport::DestinationOf(const std::string& domain,
                                        const smtpclient::MxRoute& route) {
    if (route.implicitMx || route.hosts.empty()) return domain;
    std::vector<std::string> names;
    for (const smtpclient::MxHost& host : route.hosts) {
        std::string name = host.name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!name.empty() && name.back() == '.') name.pop_back();
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    // std::unique removes only adjacent duplicates, which is why the sort must come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

// Each recipient is delivered on its own and gets one result, in recipient order, so one message
// may use several sessions and destinations.
std::vector<RecipientResult> CMxTransport::Deliver(const OutgoingMessage& message) {
    std::vector<RecipientResult> results;
    results.reserve(message.recipients.size());
    for (const std::string& to : message.recipients) results.push_back(DeliverTo(message, to));
    return results;
}

// The shaper's clock may not be the system clock, so the time point cannot be converted directly.
// Instead, the seconds left (rounded up, so 90.2 s counts as 91 s) are added to the current time_t
// and printed as local time.
std::string CMxTransport::Until(CDestinationShaper::Clock::time_point until) {
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(until - m_shared->shaper.TimeSource().Now());
    const platform::LocalTime t = platform::ToLocalTime(std::time(nullptr) + left.count());
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

RecipientResult CMxTransport::DeliverTo(const OutgoingMessage& message, const std::string& to) {
    Target target;
    target.domain = DomainOf(to);
    // A recipient without a domain fails at once with code 0, before any DNS lookup.
    if (target.domain.empty())
        return {Outcome::Failed, 0, "the recipient address has no domain", replyclass::kOther};
    target.route = m_shared->routes.Lookup(target.domain);
    if (target.route.status != smtpclient::MxRoute::Status::Found)
        return RouteFailure(target.domain, target.route);
    target.destination = DestinationOf(target.domain, target.route);
    std::vector<std::string> names;
    // The policy gets the host names exactly as resolved, unlike the normalised destination.
    for (const smtpclient::MxHost& host : target.route.hosts) names.push_back(host.name);
    target.limits = m_shared->policy.For(target.domain, names);

    CDestinationShaper& shaper = m_shared->shaper;
    // The grant is keyed by destination and TLS mode name, and Send parks sessions under the same
    // pair.
    CDestinationShaper::Grant grant =
        shaper.Acquire(target.destination, MxTlsName(target.limits.tls), target.limits);
    switch (grant.status) {
        case CDestinationShaper::Grant::Status::Suspended:
            // Nothing connects to it meanwhile: the message waits its turn in the queue.
            return {Outcome::TryLater, 0,
                    "destination " + target.destination + " suspended until " + Until(grant.until) +
                        " after: " + grant.reason,
                    replyclass::kServerTrouble};
        case CDestinationShaper::Grant::Status::Busy:
            return {Outcome::TryLater, 0,
                    "destination " + target.destination + " busy: all " +
                        std::to_string(target.limits.connections) +
                        " of its connections stayed in use",
                    replyclass::kConnection};
        case CDestinationShaper::Grant::Status::Reuse:
            // Send parks Session objects, so the downcast restores the type the shaper stored as
            // its base class.
            return Send(target,
                        std::unique_ptr<Session>(static_cast<Session*>(grant.session.release())),
                        message, to);
        case CDestinationShaper::Grant::Status::Open:
            break;
    }
    RecipientResult failure;
    // OpenSession fills failure only when it returns null.
    std::unique_ptr<Session> session = OpenSession(target, failure);
    if (!session) {
        // Release pairs with the Open grant for a session that never came up; Send also calls
        // Release when it ends a session.
        shaper.Release(target.destination);
        return failure;
    }
    return Send(target, std::move(session), message, to);
}

RecipientResult CMxTransport::Send(const Target& target, std::unique_ptr<Session> session,
                                   const OutgoingMessage& message, const std::string& to) {
    CDestinationShaper& shaper = m_shared->shaper;
    CDestinationShaper::Clock::time_point start;
    // When no start time fits the destination's rate, the session is parked unused rather than
    // closed, so a later message can still reuse it.
    if (!shaper.ReserveStart(target.destination, target.limits, start)) {
        shaper.Park(target.destination, MxTlsName(target.limits.tls), std::move(session));
        return {Outcome::TryLater, 0,
                "destination " + target.destination + " busy: its rate of " +
                    std::to_string(target.limits.ratePerSecond) +
                    " messages per second has no room soon enough",
                replyclass::kConnection};
    }
    // The wait runs on the shaper's time source, the same clock ReserveStart planned with.
    shaper.TimeSource().SleepUntil(start);
    DeliveryReport report = session->connection.Deliver(message.from, to, message.content);
    ++session->sent;
    // The label is copied here because the session may be reset or moved to the shaper below.
    const std::string label = session->label;
    // A 421 suspends the whole destination for backoffSeconds, but the row still gets the outcome
    // of the report itself.
    if (report.code == 421) {
        m_shared->log.WriteLine("%d,%d,Destination %s suspended for %d s: %s[%s] said %s\r\n",
                                kSource, kSessionLine, target.destination.c_str(),
                                target.limits.backoffSeconds, session->host.c_str(),
                                session->address.c_str(), report.text.c_str());
        shaper.Suspend(target.destination, target.limits, report.text);
    }
    // A session whose connection dropped (as after a 421), or that has carried its
    // messagesPerConnection, is ended and its slot released; any other session is parked for the
    // next message to this destination.
    if (!session->connection.IsOpen() || session->sent >= target.limits.messagesPerConnection) {
        session.reset();  // QUIT
        shaper.Release(target.destination);
    } else {
        shaper.Park(target.destination, MxTlsName(target.limits.tls), std::move(session));
    }
    return {OutcomeOf(report.outcome), report.code, std::move(report.text),
            std::move(report.replyClass), label};
}

MxTransportSettings WithSharedTlsContext(MxTransportSettings settings) {
    // caFile is cleared before the context is made, so the context never uses the CA file from the
    // incoming settings.
    settings.client.caFile.clear();
    settings.client.tlsContext = MakeClientTlsContext(settings.client.caFile);
    return settings;
}

// Each attempt copies the shared client settings and aims them at one address, with the MX host
// name as the TLS name. No user or password goes to an MX host, and the certificate is verified
// only under Verify. On failure, all three out-parameters are overwritten, so the last attempt
// decides them.
std::unique_ptr<CMxTransport::Session> CMxTransport::TryHost(
    const Target& target, const smtpclient::MxHost& host, const std::string& address,
    SmtpClientSettings::Tls tls, std::string& failure, bool& unreachable, bool& tlsFailed) {
    SmtpClientSettings settings = m_shared->settings.client;
    settings.host = address;
    settings.port = m_shared->settings.port;
    settings.tlsName = host.name;
    settings.user.clear();
    settings.password.clear();
    settings.tls = tls;
    settings.verifyCertificate = target.limits.tls == MxTls::Verify;
    auto session = std::make_unique<Session>(std::move(settings), host.name, address);
    DeliveryReport report;
    if (session->connection.Open(report)) return session;
    failure = host.name + "[" + address + "]: " + report.text;
    // A failed TLS handshake is reported by reply class, not by code.
    tlsFailed = report.replyClass == replyclass::kTls;
    // Refused, reset, silent, or busy: the host did not take a session at all.
    unreachable =
        (report.code == 0 && report.replyClass == replyclass::kConnection) || report.code == 421;
    m_shared->log.WriteLine("%d,%d,No session with %s for %s: %s\r\n", kSource, kSessionLine,
                            (host.name + "[" + address + "]").c_str(), target.domain.c_str(),
                            report.text.c_str());
    return nullptr;
}

// Hosts are tried in route order and each address in turn; the first session that opens is logged
// and returned. If the route has no addresses at all, the loop never runs: failures becomes "no MX
// host has an address" and allUnreachable stays true, so the destination is suspended.
std::unique_ptr<CMxTransport::Session> CMxTransport::OpenSession(const Target& target,
                                                                 RecipientResult& failure) {
    std::string failures;
    bool allUnreachable = true;
    bool anyTlsFailed = false;
    for (const smtpclient::MxHost& host : target.route.hosts) {
        for (const std::string& address : host.addresses) {
            std::string why;
            bool unreachable = false, tlsFailed = false;
            auto session = TryHost(target, host, address, ClientTls(target.limits.tls), why,
                                   unreachable, tlsFailed);
            // Opportunistic TLS that fails is no reason to keep the mail back: the same host
            // once more without it, as plain SMTP would have been used had it offered none.
            if (!session && tlsFailed && target.limits.tls == MxTls::May)
                session = TryHost(target, host, address, SmtpClientSettings::Tls::Off, why,
                                  unreachable, tlsFailed);
            if (session) {
                LogSession(target, *session);
                return session;
            }
            failures += (failures.empty() ? "" : "; ") + why;
            // A single address that answered, even with an error, keeps the destination from being
            // suspended.
            allUnreachable = allUnreachable && unreachable;
            anyTlsFailed = anyTlsFailed || tlsFailed;
        }
    }
    if (failures.empty()) failures = "no MX host has an address";
    if (allUnreachable) {
        m_shared->log.WriteLine(
            "%d,%d,Destination %s suspended for %d s: no host took a session\r\n", kSource,
            kSessionLine, target.destination.c_str(), target.limits.backoffSeconds);
        m_shared->shaper.Suspend(target.destination, target.limits,
                                 "no host took a session: " + failures);
    }
    // The failure is always try-later with code 0. Its class is kTls when a TLS failure happened
    // under Verify, otherwise kConnection when every attempt was unreachable, otherwise
    // kServerTrouble.
    failure = {Outcome::TryLater, 0,
               "no MX host of " + target.domain + " took a session: " + failures,
               anyTlsFailed && target.limits.tls == MxTls::Verify ? replyclass::kTls
               : allUnreachable                                   ? replyclass::kConnection
                                                                  : replyclass::kServerTrouble};
    return nullptr;
}

void CMxTransport::LogSession(const Target& target, const Session& session) {
    // The peer reads as host[address]:port, where the port comes from the shared settings and not
    // from the session.
    const std::string peer = session.host + "[" + session.address + "]:" + m_shared->settings.port;
    if (!session.connection.TlsActive()) {
        // Without TLS, the reason is the policy when TLS is off. Otherwise it depends on the
        // host's capabilities: STARTTLS offered but not in use counts as a TLS failure, and no
        // STARTTLS means it was never offered.
        const char* why = target.limits.tls == MxTls::Off ? "TLS off by policy"
                          : session.connection.Capabilities().startTls
                              ? "TLS failed, sent in the clear"
                              : "no STARTTLS offered";
        m_shared->log.WriteLine("%d,%d,Session with %s for %s: %s (session %s)\r\n", kSource,
                                kSessionLine, peer.c_str(), target.destination.c_str(), why,
                                session.label.c_str());
        return;
    }
    const TlsSessionInfo tls = session.connection.TlsDetails();
    const std::string trust = tls.trusted ? std::string("certificate verified")
                                          : "certificate not verified (" + tls.trustError + ")";
    m_shared->log.WriteLine("%d,%d,Session with %s for %s: %s %s, %s, subject %s (session %s)\r\n",
                            kSource, kSessionLine, peer.c_str(), target.destination.c_str(),
                            tls.protocol.c_str(), tls.cipher.c_str(), trust.c_str(),
                            tls.subject.c_str(), session.label.c_str());
}

DeliveryTransportFactory MxTransports(std::shared_ptr<MxShared> shared) {
    // Each call makes a new transport over the same MxShared. The lambda's copy of the shared_ptr
    // keeps that state alive while the factory or any transport exists.
    return [shared]() -> std::unique_ptr<IDeliveryTransport> {
        return std::make_unique<CMxTransport>(shared);
    };
}
