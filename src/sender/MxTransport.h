#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sender/DeliveryTransport.h"
#include "sender/DestinationShaper.h"
#include "sender/MxPolicy.h"
#include "smtpclient/MxResolver.h"
#include "smtpclient/SmtpClientSettings.h"

class CLogFile;

// What the mx transport needs beside the policy: where MX hosts listen, how the client
// greets them and how long it waits ("MX Port", the sender's HELO name and "Sender Timeout").
struct MxTransportSettings {
    std::string port = "25";
    SmtpClientSettings client;  // heloName and timeoutSeconds; host, port and TLS set per host
};

// The settings with the system's trusted certificates in one TLS context for every session
// (a smart host's own CA file has no say over MX hosts).
MxTransportSettings WithSharedTlsContext(MxTransportSettings settings);

// What every delivery thread of a campaign shares: the MX routes, the policy and the
// destinations' sessions and limits.
struct MxShared {
    MxShared(smtpclient::CMxRouteCache& routes, CMxPolicy policy, MxTransportSettings settings,
             IShaperClock& clock, CDestinationShaper::Options options, CLogFile& log)
        : routes(routes),
          policy(std::move(policy)),
          settings(WithSharedTlsContext(std::move(settings))),
          shaper(clock, options),
          log(log) {}
    smtpclient::CMxRouteCache& routes;
    const CMxPolicy policy;
    const MxTransportSettings settings;
    CDestinationShaper shaper;
    CLogFile& log;
};

// Direct delivery to each recipient domain's MX hosts. A destination is the set of MX host
// names a domain resolves to (the domain itself for an implicit MX), so that the domains
// hosted at one provider share its limits. Hosts are tried in preference order, each
// address in turn, until one greets and takes EHLO; the message then goes over that session,
// which is parked with the destination's shaper for the next message to it (by any thread)
// until it has carried its "messages per connection".
class CMxTransport : public IDeliveryTransport {
public:
    explicit CMxTransport(std::shared_ptr<MxShared> shared) : m_shared(std::move(shared)) {}

    std::vector<RecipientResult> Deliver(const OutgoingMessage& message) override;
    // Ends the sessions parked with the shaper: the campaign's delivery threads are ending.
    void Close() override { m_shared->shaper.CloseAll(); }

    // The destination of a route: its MX host names sorted and joined with ",".
    static std::string DestinationOf(const std::string& domain, const smtpclient::MxRoute& route);

private:
    struct Session;
    struct Target {
        std::string domain, destination;
        smtpclient::MxRoute route;
        DestinationLimits limits;
    };
    RecipientResult DeliverTo(const OutgoingMessage& message, const std::string& to);
    RecipientResult Send(const Target& target, std::unique_ptr<Session> session,
                         const OutgoingMessage& message, const std::string& to);
    std::unique_ptr<Session> OpenSession(const Target& target, RecipientResult& failure);
    std::unique_ptr<Session> TryHost(const Target& target, const smtpclient::MxHost& host,
                                     const std::string& address, SmtpClientSettings::Tls tls,
                                     std::string& failure, bool& unreachable, bool& tlsFailed);
    void LogSession(const Target& target, const Session& session);
    std::string Until(CDestinationShaper::Clock::time_point until);

    std::shared_ptr<MxShared> m_shared;
};

// Transports of one campaign sharing the shaper, routes and policy these hold; the resolver,
// route cache and clock must outlive the factory.
DeliveryTransportFactory MxTransports(std::shared_ptr<MxShared> shared);
