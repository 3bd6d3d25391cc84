#include "smtpclient/MessageNeeds.h"

#include <algorithm>

namespace smtpclient {

namespace {

bool IsAscii(unsigned char c) { return c < 0x80; }

bool AllAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return IsAscii(static_cast<unsigned char>(c)); });
}

// Where the header section ends: at its first empty line (CR LF, or a bare LF as some stored
// messages have), or at the end of a message that has no body.
size_t HeaderSectionEnd(std::string_view message) {
    size_t pos = 0;
    while (pos < message.size()) {
        const size_t end = message.find('\n', pos);
        if (end == std::string_view::npos) break;
        const std::string_view line = message.substr(pos, end - pos);
        if (line.empty() || line == "\r") return pos;
        pos = end + 1;
    }
    return message.size();
}

}  // namespace

MessageNeeds NeedsOf(std::string_view from, std::string_view to, std::string_view message) {
    MessageNeeds needs;
    needs.utf8Address = !AllAscii(from) || !AllAscii(to);
    // The whole message counts for 8-bit content, not the body alone: BODY= describes all
    // that follows DATA, and a path that keeps only 7 bits would spoil an 8-bit byte of a
    // header line as surely as one of the body.
    const auto first = std::find_if(message.begin(), message.end(),
                                    [](char c) { return !IsAscii(static_cast<unsigned char>(c)); });
    if (first == message.end()) return needs;
    needs.eightBit = true;
    needs.utf8Header = static_cast<size_t>(first - message.begin()) < HeaderSectionEnd(message);
    return needs;
}

MailPlan PlanMail(const MessageNeeds& needs, const Capabilities& caps,
                  unsigned long long messageSize) {
    MailPlan plan;
    if (needs.utf8Address && !caps.smtpUtf8) {
        // Nothing may be rewritten to suit the host: an address is the recipient's own.
        plan.refusalCode = 553;
        plan.refusal =
            "553 5.6.7 next hop does not offer SMTPUTF8, needed for the non-ASCII envelope "
            "address of this message";
        return plan;
    }
    // UTF-8 header fields with ASCII addresses go unchanged to a host without SMTPUTF8, as
    // such mail always went: most hosts take it, and failing it for good would lose mail
    // that was delivered before. A host that offers SMTPUTF8 is asked for it.
    plan.parameters.smtpUtf8 = needs.SmtpUtf8() && caps.smtpUtf8;
    // A host without 8BITMIME gets 8-bit content unchanged, without BODY=: turning it into
    // quoted-printable would change the bytes the client gave us, and they are delivered
    // byte for byte. Most such hosts pass 8-bit bytes through anyway.
    plan.parameters.eightBitMime = needs.eightBit && caps.eightBitMime;
    plan.parameters.declareSize = caps.size;
    plan.parameters.size = messageSize;
    return plan;
}

}  // namespace smtpclient
