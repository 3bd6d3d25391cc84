#pragma once
#include <string>
#include <string_view>

#include "smtpclient/SmtpClientProtocol.h"

// What a message asks of the host that takes it, found again from its envelope and its bytes
// each time it is sent (the queue keeps no note of it), and the MAIL parameters that ask for
// it. No I/O: the connection asks these before it sends MAIL.
namespace smtpclient {

struct MessageNeeds {
    // The envelope sender or recipient holds a byte beyond ASCII (a UTF-8 address).
    bool utf8Address = false;
    // The header section holds one: UTF-8 header fields.
    bool utf8Header = false;
    // Some byte of the message, header section or body, is beyond ASCII.
    bool eightBit = false;

    bool SmtpUtf8() const { return utf8Address || utf8Header; }
};

MessageNeeds NeedsOf(std::string_view from, std::string_view to, std::string_view message);

// The MAIL parameters for one message to a host, or the permanent refusal when the host
// lacks what the message cannot do without.
struct MailPlan {
    MailParameters parameters;
    int refusalCode = 0;  // 0: send; otherwise the reply code of the refusal
    std::string refusal;  // "NNN X.Y.Z why", as a host's reply would read

    bool Refused() const { return refusalCode != 0; }
};

// messageSize: the bytes the message takes on the wire (ContentSize), declared with SIZE.
MailPlan PlanMail(const MessageNeeds& needs, const Capabilities& caps,
                  unsigned long long messageSize);

}  // namespace smtpclient
