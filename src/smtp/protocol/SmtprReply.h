#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The reply text of a code without a text of its own; the empty text for unknown codes.
const char* LookupReplyText(int code);

// The one reply of a connection, formatted as it goes on the wire.
class CSmtprReply {
public:
    static constexpr size_t kTextSize = 1024;

    // "%d %s\r\n", or "%d-%s\r\n" when continued (the text then carries its further lines,
    // each introduced by CR LF and the code). Without text the table text is used.
    // Returns the number of characters written (at most 1,023).
    int Set(int code, const char* text = nullptr, bool continued = false);
    // "%d-%s\r\n" of any length: a reply of many lines (the text carries its further lines)
    // that need not fit the fixed field. Returns the number of characters.
    int SetMultiline(int code, const std::string& text);
    // No reply yet: the command's work goes on elsewhere and the session's reply is set
    // later through CSmtprSession::finishLater. The next Set ends the deferral.
    void Defer();
    bool IsDeferred() const { return m_deferred; }

    const char* Text() const { return m_long.empty() ? m_text : m_long.data(); }
    int Length() const { return m_length; }
    std::string_view View() const { return {Text(), static_cast<size_t>(m_length)}; }
    // The code of the last Set, 0 before the first.
    int Code() const { return m_code; }

private:
    char m_text[kTextSize] = {};
    std::string m_long;  // the text of a SetMultiline reply; empty otherwise
    int m_length = 0;
    int m_code = 0;
    bool m_deferred = false;
};
