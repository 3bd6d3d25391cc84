#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One message to hand on: its envelope and its bytes as stored.
struct OutgoingMessage {
    std::string from;
    std::vector<std::string> recipients;
    std::string content;
};

// What one recipient of a message came to.
struct RecipientResult {
    enum class Outcome { Delivered, TryLater, Failed };
    Outcome outcome = Outcome::TryLater;
    int code = 0;      // the reply that decided it; 0 when there was none
    std::string text;  // that reply, or what went wrong locally
    // The class of a failure that got no reply (DNS, connection, TLS), from the names of
    // smtpclient/ReplyClass.h; empty: classed from code and text by the sender.
    std::string replyClass;
    // The transport's session that carried the attempt ("S7"), so that the result line
    // and the session line of the sender's log can be read together; empty without one.
    // Initialised here so that the results written with the first four members alone need
    // not name it.
    std::string session = {};
};

// How the campaign sender hands its messages on. A transport decides where a message goes
// and which sessions or connections that takes: it opens them when a message needs them,
// keeps them between messages and starts over after a failure. The campaign sender only
// hands over messages and, when it is done, closes the transport.
class IDeliveryTransport {
public:
    virtual ~IDeliveryTransport() = default;

    // One result per recipient of the message, in the order of its recipients.
    virtual std::vector<RecipientResult> Deliver(const OutgoingMessage& message) = 0;
    // Ends every session the transport holds (QUIT and close); nothing is reported.
    virtual void Close() = 0;
};

// Makes the transport of one of the campaign sender's delivery threads, each of which uses
// its own. State the transports of one campaign share (limits per destination, say) is
// shared through what the factory holds.
using DeliveryTransportFactory = std::function<std::unique_ptr<IDeliveryTransport>()>;
