/*
 * Splits a gathered unit into a command word, a sub-word and an argument, according to the mode
 * passed to Parse. Init only points at the caller's buffer. Parse clears earlier results first, so
 * it may run again. Body modes set a fixed command word, and a DATA body is shortened in place.
 */
#include "smtp/protocol/SmtprRequest.h"

#include "smtp/protocol/SmtprUnit.h"

namespace {

const std::string kEmpty;

void UpperAscii(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void CSmtprRequest::Init(char* data, uint32_t length) {
    m_data = data;
    m_length = data ? length : 0;
    m_commandWord.clear();
    m_subWord.clear();
    m_argument.reset();
}

const std::string& CSmtprRequest::Argument() const { return m_argument ? *m_argument : kEmpty; }

bool CSmtprRequest::Parse(int mode) {
    m_commandWord.clear();
    m_subWord.clear();
    m_argument.reset();
    switch (mode) {
        case kCommandLine:
            return ParseCommandLine();
        case kAuthResponse:
            ParseAuthResponse();
            return true;
        case kDataBody:
            ParseDataBody();
            return true;
        case kXdataBody:
            m_commandWord = "XDATATRANS";
            return true;
        case kPdataBody:
            m_commandWord = "PDATATRANS";
            return true;
        default:
            return false;
    }
}

bool CSmtprRequest::ParseCommandLine() {
    const char* data = m_data ? m_data : "";
    const uint32_t length = m_length;
    uint32_t rest = 0;  // offset where the rest of the line begins
    uint32_t delimiter = 0;
    while (delimiter < length && data[delimiter] != ' ' && !IsLineEnd(data[delimiter])) ++delimiter;
    if (length > 0 && delimiter < length) {
        if (delimiter > kMaxCommandWord) return false;
        m_commandWord.assign(data, delimiter);
        UpperAscii(m_commandWord);
        rest = delimiter + 1;  // exactly one delimiter byte is skipped
        if (rest < length) {
            // The first colon anywhere in the rest ends the sub-word: here it is at 9, giving
            // "FROM" and rest 10. A colon more than 7 bytes out fails the line.
            for (uint32_t i = rest; i < length; ++i) {
                if (data[i] != ':') continue;
                if (i - rest > kMaxSubWord) return false;
                m_subWord.assign(data + rest, i - rest);
                UpperAscii(m_subWord);
                rest = i + 1;
                break;
            }
        }
    }
    const uint32_t n = rest < length ? length - rest : 0;
    if (n > 2) {
        std::string argument(data + rest, n);
        // Here n is 7, "<a@b>\r\n". A line end two bytes before the end marks a trailing CR LF, so
        // the argument is cut to "<a@b>". For "QUIT\r\n" n is 1, so there is no argument.
        if (IsLineEnd(argument[n - 2])) argument.resize(n - 2);
        m_argument = std::move(argument);
    }
    return true;
}

void CSmtprRequest::ParseAuthResponse() {
    m_commandWord = "AUTHDATA";
    std::string argument(m_data ? m_data : "", m_length);
    if (m_length >= 2 && IsLineEnd(argument[m_length - 2])) argument.resize(m_length - 2);
    m_argument = std::move(argument);
}

void CSmtprRequest::ParseDataBody() {
    m_commandWord = "DATATRANS";
    // The 7-byte unit "Hi\r\n.\r\n" becomes length 2, and the NUL written there ends the body. The
    // write stays inside the length + 1 bytes that Init requires.
    m_length = DataBodyLength(m_length);
    if (m_data) m_data[m_length] = '\0';
}
