/*
 * Formats one SMTP reply into either a fixed 1,024-byte field (Set) or a growable string
 * (SetMultiline). The readers use the string whenever it is non-empty, so each setter empties the
 * holder it does not use. Defer empties both and marks the reply as pending.
 */
#include "smtp/protocol/SmtprReply.h"

#include <cstdio>

namespace {

// One row of the code-to-text table; LookupReplyText walks the rows until the row with code 0.
struct ReplyTextRow {
    int code;
    const char* text;
};

// Ended by a row with code 0.
constexpr ReplyTextRow kReplyTexts[] = {
    {211, "System status, or system help reply"},
    {214, "Help message"},
    {220, "Mail Server Ready"},
    {221, "Service closing transmission channel"},
    {250, "Requested mail action okay, completed"},
    {251, "User not local; will forward to "},
    {354, "Start mail input; end with <CRLF>.<CRLF>"},
    {421, "Service not available, closing transmission channel"},
    {450, "Requested mail action not taken: mailbox unavailable"},
    {451, "Requested action aborted: local error in processing"},
    {452, "Requested action not taken: insufficient system memory"},
    {500, "Syntax error, command unrecognized"},
    {501, "Syntax error in parameters or arguments"},
    {502, "Command not implemented"},
    {503, "Bad sequence of commands"},
    {504, "Command parameter not implemented"},
    {550, "Requested action not taken: mailbox unavailable"},
    {551, "User not local"},
    {552, "Requested mail action aborted: exceeded storage allocation"},
    {553, "Requested action not taken: mailbox name not allowed"},
    {554, "Transaction failed"},
    {0, ""},
};

}  // namespace

const char* LookupReplyText(int code) {
    for (const ReplyTextRow* row = kReplyTexts; row->code != 0; ++row)
        if (row->code == code) return row->text;
    // Unknown codes, 0 among them, get the empty text, so Set(999) writes "999 \r\n".
    return "";
}

void CSmtprReply::Defer() {
    m_deferred = true;
    m_long.clear();
    m_text[0] = '\0';
    m_length = 0;
    m_code = 0;
}

int CSmtprReply::Set(int code, const char* text, bool continued) {
    m_deferred = false;
    m_long.clear();
    if (!text) text = LookupReplyText(code);
    m_code = code;
    int written =
        std::snprintf(m_text, kTextSize, continued ? "%d-%s\r\n" : "%d %s\r\n", code, text);
    // A negative snprintf result (an encoding error) is taken as nothing written.
    if (written < 0) written = 0;
    // snprintf reports the untruncated length, so a 1,100-character line returns more than 1,023.
    // The field is then cut to 1,023 bytes, with CR LF in its last two places and the NUL after
    // them.
    if (static_cast<size_t>(written) >= kTextSize) {
        // Cut to the field, but still end the last line so the client is not left waiting.
        written = static_cast<int>(kTextSize - 1);
        m_text[written - 2] = '\r';
        m_text[written - 1] = '\n';
        m_text[written] = '\0';
    }
    m_length = written;
    return written;
}

int CSmtprReply::SetMultiline(int code, const std::string& text) {
    m_deferred = false;
    m_code = code;
    m_long = std::to_string(code) + "-" + text + "\r\n";
    m_text[0] = '\0';
    m_length = static_cast<int>(m_long.size());
    return m_length;
}
